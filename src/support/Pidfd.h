#pragma once

// Process file descriptors: a handle on one process that a reused pid can never stand for. Linux only.

#if defined(__linux__)

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace tovrek {

// Through syscall(): glibc 2.36 declares its wrappers without C linkage for C++. The descriptor is close-on-exec by
// itself; -1 on failure.
inline int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// 0 on success, -1 with errno (ESRCH once the process has ended) otherwise.
inline int send_signal_through(int pidfd, int number)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

}

#endif
