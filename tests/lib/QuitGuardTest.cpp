/*
 * Checks how a quit request is judged from the engine's job counts and two flags in the sidecar
 * record. A generating image refuses the quit with a dialog, follow-on work alone refuses it while
 * a waiter thread polls the engine, and no jobs or no usable answer lets it through. quit_waiting
 * marks a wait in progress and quit_approved lets later requests pass without asking the engine.
 * The tests set the counts, call refuse_stop() or the waiter directly, and read the flags,
 * scripts, dialogs and exits that result.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ShellTestSupport.h"
#include "lib/QuitGuard.h"

using namespace tovrek;
using namespace tovrek::testing;

namespace {

// The engine's port stays out of the sidecar record until launched() is called, so a test can also
// judge a quit made before there is an engine to ask.
struct Guard : Shell {
    EngineDouble engine;

    Guard()
    {
        platform->add_window("main");
    }

    void launched() { sidecar->store(EngineChild {}, engine.port()); }
};

}

TEST(QuitGuard, FirstQuitRequestFromTheOpenState)
{
    struct Case {
        char const* name;
        bool launched;
        int image;
        int follow_on;
        bool refused;
        std::size_t dialogs;
        std::vector<std::string> scripts;
        bool waiting;
        std::vector<std::string> reason; // what the log says about a refusal
    };
    std::string const image = "[tovrek_lib][INFO] quit refused: an image is generating";
    std::string const follow_on = "[tovrek_lib][INFO] quit refused for now: it waits for the follow-on work to finish";
    // The first case gives the double jobs of both kinds but never records its port, so those
    // counts must have no effect. The fourth has 2 images and 3 follow-on jobs: only the dialog
    // appears, and no wait begins, because waiting is for follow-on work alone.
    std::vector<Case> cases {
        { "no engine yet", false, 1, 1, false, 0, {}, false, {} },
        { "nothing running", true, 0, 0, false, 0, {}, false, {} },
        { "image generating", true, 1, 0, true, 1, {}, false, { image } },
        { "image and follow-on work: the dialog wins", true, 2, 3, true, 1, {}, false, { image } },
        { "follow-on work only", true, 0, 1, true, 0, { quit_script(true) }, true, { follow_on } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the guard, the capture is destroyed after it and so covers the guard's
        // whole life.
        LogCapture log;
        Guard guard;
        guard.engine.jobs(c.image, c.follow_on);
        if (c.launched)
            guard.launched();

        EXPECT_EQ(refuse_stop(guard.app), c.refused);
        EXPECT_EQ(guard.platform->dialogs().size(), c.dialogs);
        EXPECT_EQ(guard.platform->scripts(), c.scripts);
        EXPECT_EQ(guard.sidecar->quit_waiting.load(), c.waiting);
        EXPECT_FALSE(guard.sidecar->quit_approved.load());
        EXPECT_TRUE(guard.platform->exits().empty());
        auto refusals = log.matching("quit refused");
        ASSERT_EQ(refusals.size(), c.reason.size());
        for (std::size_t i = 0; i < refusals.size(); ++i)
            EXPECT_TRUE(refusals[i].ends_with(c.reason[i])) << refusals[i];
        if (!c.launched) {
            EXPECT_EQ(guard.engine.request_count(), 0u); // no port, no question
        }

        // Let a started waiter finish before the double goes away.
        guard.engine.jobs(0, 0);
        // A waiter holds a handle to the application, so this returns true only once the
        // platform's owners are back to the fixture's own two.
        EXPECT_TRUE(guard.threads_done());
    }
}

TEST(QuitGuard, AnEngineThatDoesNotAnswerProperlyLetsTheQuitThrough)
{
    struct Case {
        char const* name;
        std::string body;
        int status;
    };
    // Each body names work that would matter if it were accepted. The first is well formed and is
    // turned down for its status 500 alone; in the last, 1.0 is a floating-point number and "1" a
    // string, so neither counts as a job.
    std::vector<Case> cases {
        { "error status", R"({"jobs":{"processingImage":1,"followOn":1}})", 500 },
        { "not JSON", "generating", 200 },
        { "counts that are not whole numbers", R"({"jobs":{"processingImage":1.0,"followOn":"1"}})", 200 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Guard guard;
        guard.engine.answer(c.body, c.status);
        guard.launched();
        EXPECT_FALSE(refuse_stop(guard.app));
        EXPECT_TRUE(guard.platform->dialogs().empty());
    }

    // Nothing listening on the port at all.
    Shell shell;
    std::uint16_t closed_port;
    {
        // The double lives only for this block: it supplies a port number that was really in use,
        // and its end closes the listener before the guard asks there.
        EngineDouble gone;
        closed_port = gone.port();
    }
    shell.sidecar->store(EngineChild {}, closed_port);
    EXPECT_FALSE(refuse_stop(shell.app));
}

TEST(QuitGuard, TheDialogAsksAboutThePaidImage)
{
    Guard guard;
    guard.engine.jobs(1, 0);
    guard.launched();
    ASSERT_TRUE(refuse_stop(guard.app));
    auto dialogs = guard.platform->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    auto const& dialog = dialogs[0].dialog;
    EXPECT_EQ(dialog.kind, framework::DialogKind::Info);
    EXPECT_EQ(dialog.title, "An image is still generating");
    EXPECT_EQ(dialog.message, "Quitting now would lose it, and it has already been paid for. Let it finish, then quit.");
    // The confirming button keeps the application open, so the answer that quits is Cancelled, not
    // Confirmed.
    EXPECT_EQ(dialog.confirm_label, "Keep working");
    EXPECT_EQ(dialog.cancel_label, "Quit anyway");

    // Each refused request asks again, also while the first dialog is open; the platform shows an identical one
    // once and brings it to the front.
    EXPECT_TRUE(refuse_stop(guard.app));
    EXPECT_EQ(guard.platform->dialogs().size(), 2u);
}

TEST(QuitGuard, OnlyQuitAnywayQuits)
{
    struct Case {
        framework::DialogAnswer answer;
        bool quits;
    };
    // Dismissed, the dialog closed without a choice, must count as keeping the work; losing a paid
    // image takes the explicit button.
    for (auto [answer, quits] : { Case { framework::DialogAnswer::Confirmed, false },
             Case { framework::DialogAnswer::Dismissed, false }, Case { framework::DialogAnswer::Cancelled, true } }) {
        SCOPED_TRACE(static_cast<int>(answer));
        Guard guard;
        guard.engine.jobs(1, 0);
        guard.launched();
        ASSERT_TRUE(refuse_stop(guard.app));
        auto dialogs = guard.platform->dialogs();
        ASSERT_EQ(dialogs.size(), 1u);

        // The answer comes on a thread of the dialog facility.
        std::thread([&] { dialogs[0].on_answer(answer); }).join();

        EXPECT_EQ(guard.sidecar->quit_approved.load(), quits);
        EXPECT_EQ(guard.platform->exits(), quits ? std::vector<int> { 0 } : std::vector<int> {});

        // The exit request that follows (or any later quit) is judged by the state the answer left.
        auto asked = guard.engine.request_count();
        // The engine still reports one image. After Cancelled the approval lets the request
        // through with no new engine request; after the other two answers the guard asks once more
        // and refuses again.
        EXPECT_EQ(refuse_stop(guard.app), !quits);
        EXPECT_EQ(guard.engine.request_count(), quits ? asked : asked + 1); // approved: no question to the engine
    }
}

TEST(QuitGuard, WaitsForFollowOnWorkThenQuitsByItself)
{
    Guard guard;
    guard.engine.jobs(0, 2);
    guard.launched();
    ASSERT_TRUE(refuse_stop(guard.app));
    EXPECT_EQ(guard.platform->scripts(), std::vector<std::string> { quit_script(true) });

    // The waiter keeps asking while the work runs.
    auto asked = guard.engine.request_count();
    // Three requests beyond the count just taken show repeated polling, not merely the guard's own
    // first question.
    ASSERT_TRUE(until_true([&] { return guard.engine.request_count() >= asked + 3; }));
    EXPECT_TRUE(guard.platform->exits().empty());

    guard.engine.jobs(0, 0);
    // The waiter raises the exit on its own thread, so the test has to wait for it rather than
    // look once.
    ASSERT_TRUE(guard.platform->wait_until([](FakePlatform& p) { return p.exit_count_locked() == 1; }));
    EXPECT_EQ(guard.platform->exits(), std::vector<int> { 0 });
    EXPECT_EQ(guard.platform->scripts(), (std::vector<std::string> { quit_script(true), quit_script(false) }));
    EXPECT_FALSE(guard.sidecar->quit_waiting.load());
    // The work ended in time, so the exit request it raised is judged afresh.
    EXPECT_FALSE(guard.sidecar->quit_approved.load());
    // A new image after the wait must still be protected: had the waiter set the approval, this
    // request would pass and the image would be lost.
    guard.engine.jobs(1, 0);
    EXPECT_TRUE(refuse_stop(guard.app));
    EXPECT_EQ(guard.platform->dialogs().size(), 1u);
    EXPECT_TRUE(guard.threads_done());
}

TEST(QuitGuard, ASecondQuitWhileWaitingGoesThroughAndTheWaiterEndsQuietly)
{
    Guard guard;
    guard.engine.jobs(0, 1);
    guard.launched();
    ASSERT_TRUE(refuse_stop(guard.app));

    // The follow-on job is still running, so this request passes because of the wait left by the
    // first one. It turns the wait into an approval and clears quit_waiting, which is how the
    // waiter later knows that it has nothing left to do.
    EXPECT_FALSE(refuse_stop(guard.app));
    EXPECT_TRUE(guard.sidecar->quit_approved.load());
    EXPECT_FALSE(guard.sidecar->quit_waiting.load());
    EXPECT_EQ(guard.platform->scripts(), (std::vector<std::string> { quit_script(true), quit_script(false) }));

    // The work ends; the waiter finds the wait already taken and does nothing more.
    guard.engine.jobs(0, 0);
    ASSERT_TRUE(guard.threads_done());
    EXPECT_TRUE(guard.platform->exits().empty());
    EXPECT_EQ(guard.platform->scripts().size(), 2u);

    // Approved for good.
    guard.engine.jobs(1, 1);
    EXPECT_FALSE(refuse_stop(guard.app));
}

TEST(QuitGuard, TheWaitRunsOutAndTheQuitGoesThroughWhateverRuns)
{
    Guard guard;
    guard.engine.jobs(0, 1);
    // Set by hand because the waiter is started directly, without refuse_stop(). That is also why
    // the scripts below hold only the final false and no earlier true.
    guard.sidecar->quit_waiting.store(true);
    // The job count never drops, so the 300 ms limit is what ends this wait. The waiter must then
    // approve the quit, or the exit request it raises would meet the same unfinished work and be
    // refused again.
    wait_for_follow_ons(guard.app, guard.engine.port(), std::chrono::milliseconds(300));

    ASSERT_TRUE(guard.platform->wait_until([](FakePlatform& p) { return p.exit_count_locked() == 1; }));
    EXPECT_EQ(guard.platform->exits(), std::vector<int> { 0 });
    EXPECT_EQ(guard.platform->scripts(), std::vector<std::string> { quit_script(false) });
    EXPECT_TRUE(guard.sidecar->quit_approved.load());
    EXPECT_FALSE(refuse_stop(guard.app));
    EXPECT_TRUE(guard.threads_done());
}

TEST(QuitGuard, AWaiterThatCannotStartCallsTheWaitOff)
{
    LogCapture log;
    Guard guard;
    guard.sidecar->quit_waiting.store(true);

    // Make every new thread ask for more stack than the address space holds.
    pthread_attr_t saved;
    // The default attributes apply to the whole process, so the current ones are saved here and
    // put back straight after the call; otherwise later threads in this program would fail to
    // start too.
    pthread_getattr_default_np(&saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 1 << 47 bytes is 128 TiB. The stack is reserved when a thread is created, so the creation
    // itself fails and the waiter never runs.
    pthread_attr_setstacksize(&huge, std::size_t(1) << 47);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    wait_for_follow_ons(guard.app, guard.engine.port());
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    // With no waiter to end the wait, a flag left set would make the next request pass as a second
    // quit, whatever was running. Clearing it without approving keeps the guard in force.
    EXPECT_FALSE(guard.sidecar->quit_waiting.load());
    EXPECT_FALSE(guard.sidecar->quit_approved.load());
    EXPECT_EQ(guard.platform->scripts(), std::vector<std::string> { quit_script(false) });
    EXPECT_EQ(log.matching("[tovrek_lib][ERROR] could not wait for the follow-on work to finish").size(), 1u);
    EXPECT_TRUE(guard.platform->exits().empty());

    // The user may ask again, and is judged afresh.
    guard.engine.jobs(0, 0);
    guard.launched();
    EXPECT_FALSE(refuse_stop(guard.app));
}

TEST(QuitGuard, PushQuitNeedsTheMainWindow)
{
    Shell shell;
    // With no window there is no page to tell, and the call must simply do nothing; the same call
    // after add_window() delivers the current flag.
    push_quit(shell.app);
    EXPECT_TRUE(shell.platform->scripts().empty());

    shell.platform->add_window("main");
    shell.sidecar->quit_waiting.store(true);
    push_quit(shell.app);
    EXPECT_EQ(shell.platform->scripts(), std::vector<std::string> { quit_script(true) });
}
