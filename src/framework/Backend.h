#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/Context.h"
#include "framework/Hooks.h"
#include "framework/Platform.h"

namespace tovrek::framework {

// Builds one toolkit's platform from the built-in context, the shell's hooks and its managed records.
// Fails with the toolkit's reason (no display, a facility that cannot start).
using Backend = std::function<std::expected<std::shared_ptr<Platform>, std::string>(
    Context, Hooks, std::shared_ptr<ManagedState const>)>;

}
