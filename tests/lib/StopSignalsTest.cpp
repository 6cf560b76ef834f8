#include <csignal>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ShellTestSupport.h"
#include "lib/StopSignals.h"

using namespace tovrek;
using namespace tovrek::testing;

// Once watch_signals has run, SIGTERM and SIGINT stay handled for the rest of this process. Each test in this
// program runs in a process of its own under ctest; run by hand, later tests simply find the handler installed.

namespace {

constexpr char const* signal_line = "[tovrek_lib][INFO] asked to stop by a signal; stopping the engine the way a quit does";

// From here on, every close-on-exec pipe this process asks for fails as if it had run out of descriptors. (Running
// out for real would also break the sanitizers, which check memory through pipes of their own, made without flags.)
void refuse_pipe2()
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pipe2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])), // the flags (low half, little-endian)
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CLOEXEC, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter { static_cast<unsigned short>(std::size(program)), program };
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        std::perror("seccomp");
}

bool posted(Shell& shell, std::size_t count)
{
    return shell.platform->wait_until([&](FakePlatform& p) { return p.posted_count_locked() >= count; });
}

}

TEST(StopSignals, EachSignalBecomesAGuardedQuitOnTheMainThread)
{
    LogCapture log;
    Shell shell;
    EngineDouble engine;
    watch_signals(shell.app);

    // Nothing launched: the quit goes through.
    raise(SIGTERM);
    ASSERT_TRUE(posted(shell, 1));
    EXPECT_TRUE(shell.platform->exits().empty()); // decided on the main thread, not by the watcher
    EXPECT_EQ(shell.platform->run_posted(), 1);
    EXPECT_EQ(shell.platform->exits(), std::vector<int> { 0 });
    EXPECT_EQ(log.matching(signal_line).size(), 1u);

    // An image generating: the guard refuses and asks the user; no exit.
    engine.jobs(1, 0);
    shell.sidecar->store(EngineChild {}, engine.port());
    raise(SIGINT);
    ASSERT_TRUE(posted(shell, 1));
    shell.platform->run_posted();
    EXPECT_EQ(shell.platform->exits().size(), 1u);
    EXPECT_EQ(shell.platform->dialogs().size(), 1u);

    // Several in a row: one line and one task each.
    engine.jobs(0, 0);
    raise(SIGTERM);
    raise(SIGINT);
    raise(SIGTERM);
    ASSERT_TRUE(posted(shell, 3));
    EXPECT_TRUE(log.wait_for(signal_line)); // the lines come before the posts
    EXPECT_EQ(log.matching(signal_line).size(), 5u);
    EXPECT_EQ(shell.platform->run_posted(), 3);
    EXPECT_EQ(shell.platform->exits(), (std::vector<int> { 0, 0, 0, 0 }));
}

TEST(StopSignals, NoChildInheritsThePipe)
{
    Shell shell;
    watch_signals(shell.app);
    int write_end = SIGNAL_PIPE.load();
    ASSERT_GE(write_end, 0);
    EXPECT_TRUE(fcntl(write_end, F_GETFD) & FD_CLOEXEC);

    // The read end is the other descriptor on the same pipe.
    struct stat pipe_stat;
    ASSERT_EQ(fstat(write_end, &pipe_stat), 0);
    int ends_found = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        struct stat other;
        if (fstat(fd, &other) != 0 || other.st_ino != pipe_stat.st_ino || other.st_dev != pipe_stat.st_dev)
            continue;
        ++ends_found;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_EQ(ends_found, 2);
}

// Without a pipe or a watcher nothing is installed: a warning, and the signal still ends the process at once.
TEST(StopSignals, WhenTheSignalsCannotBeWatchedTheyKeepTheirDefaultAction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    auto watch_then_term = [](auto break_it, char const* warning) {
        LogCapture log;
        Shell shell;
        break_it();
        watch_signals(shell.app);
        if (log.matching(warning).size() == 1 && SIGNAL_PIPE.load() == -1)
            std::fputs("warned\n", stderr);
        raise(SIGTERM);
        std::_Exit(0);
    };

    EXPECT_EXIT(watch_then_term(refuse_pipe2, "[tovrek_lib][WARN] could not watch for stop signals; a kill will leave the engine for the next launch to find"),
        ::testing::KilledBySignal(SIGTERM), "warned");

    EXPECT_EXIT(watch_then_term([] {
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t(1) << 47);
        pthread_setattr_default_np(&huge);
    }, "[tovrek_lib][WARN] could not start the stop-signal watcher ("),
        ::testing::KilledBySignal(SIGTERM), "warned");
}
