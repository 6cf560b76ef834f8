#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ShellTestSupport.h"
#include "lib/StopSignals.h"

using namespace tovrek;
using namespace tovrek::testing;

// Once watch_signals has run, SIGTERM and SIGINT are taken by the watcher for the rest of this process. Each test in
// this program runs in a process of its own under ctest. Signals are sent to the process, as kill(1) and a terminal
// send them; raise() would aim at one thread, which keeps them blocked.

namespace {

constexpr char const* signal_line = "[tovrek_lib][INFO] asked to stop by a signal; stopping the engine the way a quit does";

bool posted(Shell& shell, std::size_t count)
{
    return shell.platform->wait_until([&](FakePlatform& p) { return p.posted_count_locked() >= count; });
}

bool blocked_here(int signal_number)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal_number) == 1;
}

}

TEST(StopSignals, EachSignalBecomesAGuardedQuitOnTheMainThread)
{
    block_stop_signals();
    LogCapture log;
    Shell shell;
    EngineDouble engine;
    watch_signals(shell.app);

    // Nothing launched: the quit goes through.
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(posted(shell, 1));
    EXPECT_TRUE(shell.platform->exits().empty()); // decided on the main thread, not by the watcher
    EXPECT_EQ(shell.platform->run_posted(), 1);
    EXPECT_EQ(shell.platform->exits(), std::vector<int> { 0 });
    EXPECT_EQ(log.matching(signal_line).size(), 1u);
    // The exit it asked for goes through on that judgement. A real exit ends the process here; this one goes on.
    EXPECT_TRUE(shell.sidecar->quit_approved.load());
    shell.sidecar->quit_approved.store(false);

    // An image generating: the guard refuses and asks the user; no exit.
    engine.jobs(1, 0);
    shell.sidecar->store(EngineChild {}, engine.port());
    kill(getpid(), SIGINT);
    ASSERT_TRUE(posted(shell, 1));
    shell.platform->run_posted();
    EXPECT_EQ(shell.platform->exits().size(), 1u);
    EXPECT_EQ(shell.platform->dialogs().size(), 1u);

    // Several in a row: one line and one task each. (The same signal twice may merge while it is pending, as
    // standard signals do; two different ones cannot.)
    engine.jobs(0, 0);
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGINT);
    ASSERT_TRUE(posted(shell, 2));
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(posted(shell, 3));
    EXPECT_TRUE(log.wait_for(signal_line)); // the lines come before the posts
    EXPECT_EQ(log.matching(signal_line).size(), 5u);
    EXPECT_EQ(shell.platform->run_posted(), 3);
    EXPECT_EQ(shell.platform->exits(), (std::vector<int> { 0, 0, 0, 0 }));
}

// Threads started after the block keep both signals blocked; only the watcher takes them.
TEST(StopSignals, ThreadsStartedLaterKeepThemBlocked)
{
    block_stop_signals();
    Shell shell;
    watch_signals(shell.app);
    bool term = false, interrupt = false;
    std::thread([&] {
        term = blocked_here(SIGTERM);
        interrupt = blocked_here(SIGINT);
    }).join();
    EXPECT_TRUE(term);
    EXPECT_TRUE(interrupt);
    EXPECT_TRUE(blocked_here(SIGTERM));
}

// Without a watcher: a warning, and the signal ends the process at once, as with no handling at all.
TEST(StopSignals, WhenTheWatcherCannotStartTheSignalsKeepTheirDefaultAction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    EXPECT_EXIT({
        block_stop_signals();
        LogCapture log;
        Shell shell;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t(1) << 47);
        pthread_setattr_default_np(&huge);
        watch_signals(shell.app);
        if (log.matching("[tovrek_lib][WARN] could not start the stop-signal watcher (").size() == 1)
            std::fputs("warned\n", stderr);
        kill(getpid(), SIGTERM);
        for (;;)
            pause();
    }, ::testing::KilledBySignal(SIGTERM), "warned");
}
