#pragma once

#include <string_view>

namespace tovrek::framework {

// The names the update server knows this build by: the operating system ("linux", "darwin") and the processor
// architecture ("x86_64", "aarch64").
std::string_view build_target();
std::string_view build_arch();

}
