#if defined(__linux__)

// Which process adopts this process's orphans, learnt by making one.
//
// An orphan goes to the nearest living ancestor that has made itself a child subreaper (a user session manager
// such as `systemd --user`), else to the first process of the pid namespace. The kernel shows that attribute of
// no process but the caller (PR_GET_CHILD_SUBREAPER; /proc reports nothing), so the one sure way to know where an
// orphan of ours goes is to orphan a process and ask it for its new parent.

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "leftover/Leftover.h"
#include "support/FileDescriptor.h"

namespace tovrek::leftover {

namespace {

constexpr int report_limit_ms = 2000;

// Between fork and exit only async-signal-safe calls: other threads may hold locks the copy would wait on.
[[noreturn]] void run_orphan(pid_t first_parent, int report, int go)
{
    timespec pause { 0, 1'000'000 };
    for (int waited = 0; ::getppid() == first_parent && waited < report_limit_ms; ++waited)
        ::nanosleep(&pause, nullptr);
    pid_t found[2] = { ::getpid(), ::getppid() };
    (void)!::write(report, found, sizeof found);
    // Stay until the adopter has been pinned: while this process lives, its parent's pid names the adopter.
    char byte;
    while (::read(go, &byte, 1) < 0 && errno == EINTR) { }
    ::_exit(0);
}

bool readable_within(int fd, int limit_ms)
{
    pollfd wanted { fd, POLLIN, 0 };
    int ready;
    do
        ready = ::poll(&wanted, 1, limit_ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}

std::optional<PinnedProcess> orphan_adopter()
{
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {};
    FileDescriptor report_read(report[0]), report_write(report[1]);
    if (::pipe2(go, O_CLOEXEC) != 0)
        return {};
    FileDescriptor go_read(go[0]), go_write(go[1]);

    pid_t middle = ::fork();
    if (middle < 0)
        return {};
    if (middle == 0) {
        pid_t self = ::getpid();
        pid_t orphan = ::fork();
        if (orphan == 0) {
            ::close(go[1]);
            run_orphan(self, report[1], go[0]);
        }
        ::_exit(orphan < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    report_write.reset();
    go_read.reset();

    std::optional<PinnedProcess> adopter;
    pid_t found[2] = { 0, 0 };
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && readable_within(report_read.get(), report_limit_ms)
        && ::read(report_read.get(), found, sizeof found) == sizeof found && found[1] != middle)
        adopter = PinnedProcess::pin(found[1]); // nothing for pid 1, which needs no pin
    go_write.reset(); // the orphan ends now
    // When this process is the adopter itself, the orphan is its child to reap.
    if (found[0] > 0 && found[1] == ::getpid())
        while (::waitpid(found[0], nullptr, 0) < 0 && errno == EINTR) { }
    return adopter;
}

}

#endif
