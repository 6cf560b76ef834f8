/*
 * Picks both names from the compiler's predefined macros, so they tell what the program was built
 * for, and an unlisted target stops the build.
 */
#include "framework/updater/release/BuildTarget.h"

namespace tovrek::framework {

std::string_view build_target()
{
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
#    error "no update target name for this operating system"
#endif
}

std::string_view build_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#    error "no update architecture name for this processor"
#endif
}

}
