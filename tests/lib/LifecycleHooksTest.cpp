/*
 * Checks that the close, exit-request, exit and page-loaded hooks act on the shell's shared
 * records and on the job counts an engine double reports. A test sets counts or flags, calls a
 * hook directly, then reads what the fake platform recorded: exits, dialogs or scripts. For the
 * two request hooks, true means the request is prevented.
 */
#include <spawn.h>

#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "ShellTestSupport.h"
#include "framework/Hooks.h"
#include "lib/LifecycleHooks.h"

extern char** environ;

using namespace tovrek;
using namespace tovrek::testing;

namespace {

struct Running : Shell {
    EngineDouble engine;

    Running()
    {
        platform->add_window("main");
        sidecar->store(EngineChild {}, engine.port());
    }
};

}

TEST(Lifecycle, ClosingTheWindowAsksTheQuitGuard)
{
    {
        SCOPED_TRACE("nothing generating: the window closes and the application exits with 0");
        Running running;
        // The double counts requests over its whole life, so the total before the close is the
        // base for the comparison after both hooks have run.
        auto asked = running.engine.request_count();
        EXPECT_FALSE(on_close_requested(running.app, "main"));
        EXPECT_EQ(running.platform->exits(), std::vector<int> { 0 });
        // The engine is asked once; the exit request the close becomes goes through on that answer.
        EXPECT_FALSE(on_exit_requested(running.app, 0));
        EXPECT_EQ(running.engine.request_count(), asked + 1);
    }
    {
        SCOPED_TRACE("an image generating: the window stays and the user is asked");
        Running running;
        running.engine.jobs(1, 0);
        EXPECT_TRUE(on_close_requested(running.app, "main"));
        EXPECT_TRUE(running.platform->exits().empty());
        EXPECT_EQ(running.platform->dialogs().size(), 1u);
    }
}

TEST(Lifecycle, AnExitRequestIsPreventedOnlyWhenTheGuardRefuses)
{
    for (auto code : { std::optional<int> {}, std::optional<int> { 0 }, std::optional<int> { framework::restart_code } }) {
        SCOPED_TRACE(code ? std::to_string(*code) : "no code");
        Running running;
        EXPECT_FALSE(on_exit_requested(running.app, code));

        running.engine.jobs(1, 0);
        EXPECT_TRUE(on_exit_requested(running.app, code));

        // The engine still reports one image, so the change from true to false comes from the
        // approval flag alone.
        running.sidecar->quit_approved.store(true);
        EXPECT_FALSE(on_exit_requested(running.app, code));
        EXPECT_TRUE(running.platform->exits().empty()); // the hook itself never asks to exit
    }
}

TEST(Lifecycle, TheExitHookStopsTheEngine)
{
    Shell shell;
    on_exit(shell.app); // no engine: returns at once

    char const* argv[] = { "/bin/sleep", "60", nullptr };
    pid_t pid = 0;
    // A real child that would sleep for 60 s, so finding it reaped shows that the hook ended it.
    // posix_spawn returns an error number rather than setting errno, hence the comparison with 0.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    shell.sidecar->store(EngineChild { pid }, 5599);
    on_exit(shell.app);
    EXPECT_TRUE(reaped(pid));
    on_exit(shell.app); // a second exit finds nothing to stop
}

TEST(Lifecycle, ALoadedPageLearnsTheUpdateStateThenTheQuitState)
{
    for (bool waiting : { false, true }) {
        SCOPED_TRACE(waiting ? "a quit waits" : "no quit waits");
        Running running;
        running.sidecar->quit_waiting.store(waiting);
        on_page_loaded(running.app, "main");
        auto scripts = running.platform->scripts();
        // ASSERT leaves the test on a wrong count, which keeps the two index accesses below in
        // range.
        ASSERT_EQ(scripts.size(), 2u);
        EXPECT_TRUE(scripts[0].starts_with("window.__tovrekUpdate = ")) << scripts[0];
        EXPECT_EQ(scripts[1], quit_script(waiting));
    }
}
