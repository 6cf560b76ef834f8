/*
 * Checks how PageRecovery reacts when the page of the main window ends: by loading it again, or by
 * giving up and showing the start page as failed. Each test reports ends through one fixture,
 * whose clock moves only when the test moves it, so a minute passes without waiting. The outcome
 * is read back from what the fake platform recorded, from the stored start failure and from the
 * log.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ShellTestSupport.h"
#include "lib/PageRecovery.h"
#include "lib/StartFailure.h"

using namespace tovrek;
using namespace tovrek::testing;
using namespace std::chrono_literals;

namespace {

constexpr char const* crashed = "its process crashed or was killed";
// Repeats the text of the default reason above, so the two must change together; an end with
// another reason does not match it.
constexpr char const* reloading = "[tovrek_lib][WARN] the page in the window stopped working (its process crashed or was killed); loading it again";
constexpr char const* failure = "Tovrek's window stopped working: its page ended more than 3 times within a minute.";

struct Recovering : Shell {
    LogCapture log;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // The clock reads the member afresh at each call, so adding to it between two ends is all it
    // takes to let time pass.
    PageRecovery recovery { [this] { return now; } };

    Recovering()
    {
        framework::WindowConfig main;
        main.label = "main";
        main.create = false;
        platform->config_value.windows = { main };
        platform->add_window("main");
    }

    void end(std::string_view reason = crashed, framework::EndedDuring during = framework::EndedDuring::Other)
    {
        recovery(app, "main", reason, during);
    }
};

}

TEST(PageRecovery, EachEndReloadsThePageUntilItEndsTooOftenWithinAMinute)
{
    Recovering shell;
    // Ends at 0, 19 and 38 s leave the clock at 57 s, so the fourth still falls within a minute of
    // the first.
    for (int i = 0; i < 3; ++i) {
        shell.end();
        shell.now += 19s;
    }
    EXPECT_EQ(shell.platform->reloads(), std::vector<std::string>(3, "main"));
    EXPECT_EQ(shell.log.matching(reloading).size(), 3u);
    EXPECT_TRUE(shell.platform->navigations().empty());
    EXPECT_FALSE(shell.start_failure->failure());

    // The fourth within 60 s: no reload; the start page comes back in its failed state.
    shell.end("its process ran out of memory");
    EXPECT_EQ(shell.platform->reloads().size(), 3u);
    EXPECT_EQ(shell.platform->navigations(), std::vector<std::string> { "tovrek://localhost/index.html" });
    ASSERT_TRUE(shell.start_failure->failure());
    EXPECT_EQ(shell.start_failure->failure()->event, "sidecar-failed");
    EXPECT_EQ(shell.start_failure->failure()->text, failure);
    ASSERT_EQ(shell.platform->emitted().size(), 1u);
    EXPECT_EQ(shell.platform->emitted()[0].event, "sidecar-failed");
    EXPECT_EQ(shell.log.matching("[tovrek_lib][WARN] the page in the window stopped working (its process ran out of "
                                 "memory), too often within a minute; showing the start page").size(), 1u);
    EXPECT_EQ(shell.log.matching(std::string("[tovrek_lib][ERROR] ") + failure).size(), 1u);

    // Given up for good: later ends are logged and nothing else.
    shell.now += 10min;
    // By now the earlier ends are far older than a minute, so only a remembered decision to give
    // up can prevent a reload.
    shell.end();
    EXPECT_EQ(shell.platform->reloads().size(), 3u);
    EXPECT_EQ(shell.platform->navigations().size(), 1u);
    EXPECT_EQ(shell.log.matching("[tovrek_lib][WARN] the page in the window stopped working (its process crashed or "
                                 "was killed); it is not loaded again").size(), 1u);
}

TEST(PageRecovery, EndsSpreadOverMoreThanAMinuteAlwaysReload)
{
    Recovering shell;
    for (int i = 0; i < 10; ++i) {
        shell.end();
        // The fourth end comes at 60 s, when the first is exactly 60 s old and must no longer
        // count.
        shell.now += 20s; // at most three within any 60 s
    }
    EXPECT_EQ(shell.platform->reloads().size(), 10u);
    EXPECT_TRUE(shell.platform->navigations().empty());
    EXPECT_FALSE(shell.start_failure->failure());
}

// The window already refuses the page's navigation that ended the process: such ends never give the page up.
TEST(PageRecovery, EndsDuringThePagesOwnNavigationAlwaysReload)
{
    Recovering shell;
    for (int i = 0; i < 10; ++i)
        shell.end(crashed, framework::EndedDuring::PageNavigation);
    // The clock has not moved, so had the ten ends before counted, this ordinary one would be over
    // the limit.
    shell.end();
    EXPECT_EQ(shell.platform->reloads().size(), 11u);
    EXPECT_EQ(shell.log.matching(reloading).size(), 11u);
    EXPECT_TRUE(shell.platform->navigations().empty());
    EXPECT_FALSE(shell.start_failure->failure());
}
