#pragma once

#include "framework/Backend.h"

namespace tovrek {

// Assembles the application on the given back end and runs it. Never returns: the process exits with the loop's
// code, or with 101 when the built-in context or the application cannot be built.
[[noreturn]] void run(framework::Backend const& backend);

}
