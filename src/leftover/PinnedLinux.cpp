#if defined(__linux__)

// A process pinned by a pidfd.

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "leftover/Leftover.h"

namespace tovrek::leftover {

namespace {

// Through syscall(): glibc 2.36 declares its wrappers without C linkage for C++.
int pidfd_open(std::int32_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int number)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

}

std::optional<PinnedProcess> PinnedProcess::pin(std::int32_t pid)
{
    // 0 and negative pids address process groups or every process, and 1 is the system's first process.
    if (pid < 2)
        return {};
    FileDescriptor handle(pidfd_open(pid));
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

bool PinnedProcess::signal(int number) const
{
    return pidfd_send_signal(m_handle.get(), number) == 0;
}

}

#endif
