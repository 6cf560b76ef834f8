#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "framework/App.h"

namespace tovrek {

// Starts the engine inside the bundle on a free loopback port, with its output pumped into the log, and records
// it in the managed Sidecar. Returns the port, or a failure text for the user.
std::expected<std::uint16_t, std::string> start_sidecar(framework::App const& app);

}
