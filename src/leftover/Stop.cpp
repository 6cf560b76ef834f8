#include <chrono>
#include <csignal>
#include <thread>

#include "leftover/Leftover.h"
#include "leftover/Liveness.h"

namespace tovrek::leftover {

namespace {

using namespace std::chrono_literals;

// Polls every 50 ms until the process is gone (true) or the limit has passed since `since` (false).
bool gone_within(std::int32_t pid, std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit)
{
    while (std::chrono::steady_clock::now() - since < limit) {
        if (!is_alive(pid))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}

bool stop(std::int32_t pid, std::int64_t expected_started_secs)
{
    // 0 and negative pids address whole process groups or every process, and 1 is the system's first process.
    if (pid < 2)
        return false;

    ::kill(pid, SIGTERM);
    if (gone_within(pid, std::chrono::steady_clock::now(), 3000ms) || !is_alive(pid))
        return true;

    // The pid may have been taken over by another program meanwhile; that one is never killed.
    auto process = facts(pid);
    auto checked = std::chrono::steady_clock::now();
    if (process && process->started_secs == expected_started_secs)
        ::kill(pid, SIGKILL);
    if (gone_within(pid, checked, 2000ms))
        return true;
    return !is_alive(pid);
}

}
