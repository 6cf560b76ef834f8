#include "leftover/Leftover.h"

namespace tovrek::leftover {

std::optional<Facts> facts(PinnedProcess const& process)
{
    // While the pinned process runs, its pid cannot name another; so facts read before a last look are its own.
    if (!process.is_running())
        return {};
    auto found = facts(process.pid());
    if (!found || !process.is_running())
        return {};
    return found;
}

}
