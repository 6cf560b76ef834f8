#include <chrono>
#include <csignal>

#include "leftover/Leftover.h"

namespace tovrek::leftover {

namespace {

using namespace std::chrono_literals;

// Waits until the process is gone (true) or the limit has passed since `since` (false).
bool gone_within(PinnedProcess const& process, std::chrono::steady_clock::time_point since,
    std::chrono::milliseconds limit)
{
    return process.ends_within(since + limit - std::chrono::steady_clock::now());
}

}

bool stop(PinnedProcess const& process, std::int64_t expected_started_secs)
{
    process.signal(SIGTERM);
    if (gone_within(process, std::chrono::steady_clock::now(), 3000ms) || !process.is_running())
        return true;

    // Where the process is held by its pid alone, the pid may have been taken over by another program meanwhile;
    // that one is never killed.
    auto found = facts(process);
    auto checked = std::chrono::steady_clock::now();
    if (found && found->started_secs == expected_started_secs)
        process.signal(SIGKILL);
    if (gone_within(process, checked, 2000ms))
        return true;
    return !process.is_running();
}

}
