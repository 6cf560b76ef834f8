#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tovrek {

// Polls GET /api/version every 150 ms until the engine answers (status below 400) or 45 s pass.
// Fails with "Tovrek's engine did not start."
std::expected<void, std::string> wait_for_sidecar(std::uint16_t port);

}
