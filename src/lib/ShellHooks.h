#pragma once

#include "framework/Hooks.h"

namespace tovrek {

// Every hook the shell gives the framework.
framework::Hooks shell_hooks();

}
