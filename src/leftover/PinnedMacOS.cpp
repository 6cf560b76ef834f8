#if defined(__APPLE__)

// Without pidfds a process is held by its pid; the start-time check before SIGKILL guards against a reused pid.

#include <csignal>

#include "leftover/Leftover.h"
#include "leftover/Liveness.h"
#include "support/EndWait.h"

namespace tovrek::leftover {

std::optional<PinnedProcess> PinnedProcess::pin(std::int32_t pid)
{
    // 0 and negative pids address process groups or every process, and 1 is the system's first process.
    if (pid < 2 || !is_alive(pid))
        return {};
    return PinnedProcess(pid, FileDescriptor());
}

bool PinnedProcess::is_running() const
{
    return is_alive(m_pid);
}

bool PinnedProcess::ends_within(std::chrono::steady_clock::duration limit) const
{
    return wait_for_end([this] { return !is_running(); }, -1, limit);
}

bool PinnedProcess::signal(int number) const
{
    return ::kill(m_pid, number) == 0;
}

}

#endif
