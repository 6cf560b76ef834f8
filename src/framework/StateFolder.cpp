#include "framework/StateFolder.h"

#include <cstdlib>
#include <string_view>

namespace tovrek::framework {

std::filesystem::path state_folder()
{
    auto absolute = [](char const* value) { return value && std::string_view(value).starts_with('/'); };
    if (char const* state_home = std::getenv("XDG_STATE_HOME"); absolute(state_home))
        return std::filesystem::path(state_home) / "tovrek";
    if (char const* home = std::getenv("HOME"); absolute(home))
        return std::filesystem::path(home) / ".local/state/tovrek";
    return {};
}

}
