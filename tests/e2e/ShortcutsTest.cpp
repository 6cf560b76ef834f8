#include "JobStates.h"
#include "ShellTest.h"

using namespace tovrek::e2e;

class E2eShortcuts : public ShellTest {
};

// Ctrl+P opens the same print panel as the print command, and the page's other keys are left alone.
TEST_F(E2eShortcuts, CtrlPOpensThePrintPanel)
{
    auto& bundle = make_bundle(fixture_engine_script());
    write_file(bundle.root() / "jobs.json", idle);
    auto& run = launch(bundle, { { "FIXTURE_JOBS_FILE", (bundle.root() / "jobs.json").string() } });
    auto window = x11::find_window("Tovrek");
    ASSERT_TRUE(window);

    x11::press_key(*window, "ctrl+p");
    auto panel = x11::find_window("Print");
    ASSERT_TRUE(panel) << "no print panel";
    x11::press_key(*panel, "Escape");
    EXPECT_TRUE(eventually([] { return !x11::window_exists("Print"); }));
    EXPECT_TRUE(run.running());

    x11::press_key(*window, "ctrl+w");
    EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
}
