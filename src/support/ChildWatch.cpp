#include "support/ChildWatch.h"

#include <cerrno>

#include <sys/wait.h>

#include "support/EndWait.h"
#include "support/Pidfd.h"

namespace tovrek {

namespace {

int open_exit_fd([[maybe_unused]] pid_t pid)
{
#if defined(__linux__)
    return open_pidfd(pid);
#else
    return -1;
#endif
}

}

ChildWatch::ChildWatch(pid_t pid)
    : m_pid(pid)
    , m_pidfd(open_exit_fd(pid))
{
}

bool ChildWatch::ended() const
{
    return wait(WNOHANG);
}

void ChildWatch::wait_until_ended() const
{
    wait(0);
}

bool ChildWatch::ended_within(std::chrono::steady_clock::duration limit) const
{
    return wait_for_end([this] { return ended(); }, m_pidfd.get(), limit);
}

// WNOWAIT leaves the ended child to be reaped by its owner.
bool ChildWatch::wait(int options) const
{
    idtype_t type = P_PID;
    id_t id = static_cast<id_t>(m_pid);
#if defined(__linux__)
    if (m_pidfd) {
        type = P_PIDFD;
        id = static_cast<id_t>(m_pidfd.get());
    }
#endif
    for (;;) {
        siginfo_t info {};
        if (waitid(type, id, &info, WEXITED | WNOWAIT | options) == 0)
            return info.si_pid != 0; // WNOHANG leaves it 0 while the child runs
        if (errno != EINTR)
            return true; // ECHILD: its owner has reaped it already
    }
}

}
