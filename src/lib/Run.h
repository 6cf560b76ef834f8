#pragma once

#include <expected>
#include <string>

#include "framework/Backend.h"
#include "framework/Context.h"

namespace tovrek {

// Assembles the application on the given back end and runs it, once the log is set up (log::init). Never returns:
// the process exits with the loop's code, or with 101 when the built-in context or the application cannot be built.
[[noreturn]] void run(framework::Backend const& backend);

// `tovrek --version`: prints "<product> <version>" from the built-in configuration and returns the exit status. It
// touches no display, so it also serves as the check that a new release's shell loads on this system.
int print_version();

// The built-in context, produced as run() produces it (on a thread with a large stack), for work without a window.
std::expected<framework::Context, std::string> built_in_context();

}
