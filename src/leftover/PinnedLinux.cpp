#if defined(__linux__)

// A process pinned by a pidfd.

#include <cerrno>
#include <poll.h>

#include "leftover/Leftover.h"
#include "support/EndWait.h"
#include "support/Pidfd.h"

namespace tovrek::leftover {

std::optional<PinnedProcess> PinnedProcess::pin(std::int32_t pid)
{
    // 0 and negative pids address process groups or every process, and 1 is the system's first process.
    if (pid < 2)
        return {};
    FileDescriptor handle(open_pidfd(pid));
    if (!handle)
        return {};
    return PinnedProcess(pid, std::move(handle));
}

bool PinnedProcess::is_running() const
{
    // A pidfd becomes readable once its process has ended, reaped or not.
    pollfd ended { m_handle.get(), POLLIN, 0 };
    int ready;
    do
        ready = ::poll(&ended, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready == 0;
}

bool PinnedProcess::ends_within(std::chrono::steady_clock::duration limit) const
{
    return wait_for_end([this] { return !is_running(); }, m_handle.get(), limit);
}

bool PinnedProcess::signal(int number) const
{
    return send_signal_through(m_handle.get(), number) == 0;
}

}

#endif
