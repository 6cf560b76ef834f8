#include <string>

#include <sys/stat.h>

#include "FileBytes.h"
#include "JobStates.h"
#include "ShellTest.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;

namespace {

// The test display is 1920x1200 without a window manager: the work area is the whole screen.
constexpr x11::Geometry whole_screen { 0, 0, 1920, 1200 };

class E2eWindowState : public ShellTest {
protected:
    fs::path state_file() const { return m_bundle.home() / ".local/state/tovrek/window.json"; }

    // The map is taken by value, so a test passes only its extra variables, and the jobs file set
    // here replaces an entry of the same name.
    AppRun& start(std::map<std::string, std::string> env = {})
    {
        env["FIXTURE_JOBS_FILE"] = (m_bundle.root() / "jobs.json").string();
        return launch(m_bundle, env);
    }

    // The window's geometry once it stops changing to anything but the expected one, within the limit.
    static std::optional<x11::Geometry> settles_at(unsigned long window, x11::Geometry const& expected)
    {
        // Keeps the latest reading, so when the 10 s run out the caller's comparison prints the
        // geometry the window really had. An empty reading equals no geometry and is simply tried
        // again.
        std::optional<x11::Geometry> seen;
        eventually([&] {
            seen = x11::geometry(window);
            return seen == expected;
        }, 10s);
        return seen;
    }

    // Waiting for the exit matters as much as the key: a following launch must not find the old
    // window under the same title.
    static void quit(AppRun& run, unsigned long window)
    {
        x11::press_key(window, "ctrl+q");
        EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
    }

    // With idle jobs the quit guard has no reason to refuse, so Ctrl+Q ends the app without a
    // dialog.
    void SetUp() override { write_file(m_bundle.root() / "jobs.json", idle); }

    TestBundle& m_bundle { make_bundle(fixture_engine_script()) };
};

}

TEST_F(E2eWindowState, ResizedAndMovedComesBackTheSame)
{
    auto& first = start();
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    EXPECT_EQ(settles_at(*window, { 0, 0, 1440, 940 }), (x11::Geometry { 0, 0, 1440, 940 })) << "the configured size";

    std::string id = std::to_string(*window);
    ASSERT_EQ(std::system(("xdotool windowsize " + id + " 1000 700 windowmove " + id + " 200 150").c_str()), 0);
    // Stops the test here if the change never took effect, since the saved values below would then
    // prove nothing.
    ASSERT_EQ(settles_at(*window, { 200, 150, 1000, 700 }), (x11::Geometry { 200, 150, 1000, 700 }));
    quit(first, *window);
    auto saved = read_json(state_file());
    ASSERT_TRUE(saved) << "nothing saved";
    EXPECT_EQ((*saved)["main"], nlohmann::json({ { "x", 200 }, { "y", 150 }, { "width", 1000 }, { "height", 700 },
                                    { "maximized", false } }));

    auto& second = start();
    window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    EXPECT_EQ(settles_at(*window, { 200, 150, 1000, 700 }), (x11::Geometry { 200, 150, 1000, 700 }));
    quit(second, *window);
}

TEST_F(E2eWindowState, StateSavedForALargerScreenIsClampedToThisOne)
{
    fs::create_directories(state_file().parent_path());
    // Both sides exceed the 1920x1200 screen, so the size shrinks to it, and only 0,0 then keeps
    // the whole window visible, not 300,200.
    write_file(state_file(), R"({"main":{"x":300,"y":200,"width":2880,"height":1880,"maximized":false}})");
    auto& run = start();
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    EXPECT_EQ(settles_at(*window, whole_screen), whole_screen);
    quit(run, *window);
}

// At scale 2 the configured 1440x940 would be 2880x1880 screen pixels: the window is fitted to the screen instead.
TEST_F(E2eWindowState, ConfiguredSizeFitsTheScreenAtScaleTwo)
{
    auto& run = start({ { "GDK_SCALE", "2" } });
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    EXPECT_EQ(settles_at(*window, whole_screen), whole_screen);
    quit(run, *window);
}

TEST_F(E2eWindowState, CorruptStateIsIgnoredWithOneLine)
{
    fs::create_directories(state_file().parent_path());
    // The text breaks off inside the object, so it cannot be parsed as JSON.
    write_file(state_file(), "{\"main\": {\"x\": 10,");
    auto& run = start();
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    EXPECT_EQ(settles_at(*window, { 0, 0, 1440, 940 }), (x11::Geometry { 0, 0, 1440, 940 }));
    EXPECT_EQ(run.count_lines("the saved window state in " + state_file().string() + " is ignored"), 1u);
    quit(run, *window);
    EXPECT_TRUE(read_json(state_file())) << "the state was not written afresh";
}

// What someone with the user's rights may leave in the state folder: a pipe would hang every start, a link to a
// device would feed it without end, a link at the temporary name would be written through. Each is left alone with
// one warning, the start goes on as usual, and the folder and the log end up private.
TEST_F(E2eWindowState, PipesAndLinksInTheStateFolderCannotHangOrRedirectTheStart)
{
    auto folder = state_file().parent_path();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    auto log_file = folder / "tovrek.log";
    ASSERT_EQ(::mkfifo(log_file.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", state_file());
    auto victim = m_bundle.root() / "victim";
    write_file(victim, "precious");
    fs::create_symlink(victim, fs::path(state_file().string() + ".tmp"));

    auto& first = start();
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window) << "the start hung";
    EXPECT_EQ(first.count_lines("[WARN] no log file is written: " + log_file.string() + ": is not a regular file"), 1u);
    EXPECT_EQ(first.count_lines("[WARN] the saved window state is ignored: " + state_file().string()
                  + ": is a symbolic link"), 1u);
    EXPECT_EQ(settles_at(*window, { 0, 0, 1440, 940 }), (x11::Geometry { 0, 0, 1440, 940 }));
    quit(first, *window);
    EXPECT_EQ(tovrek::testing::read_bytes(victim), "precious") << "written through the link";
    EXPECT_TRUE(read_json(state_file())) << "the state was not saved in place of the link";
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

    // A pipe at the state file, and the log back as a plain file: private, whatever the umask made of it.
    fs::remove(state_file());
    ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
    fs::remove(log_file);
    auto& second = start();
    window = x11::find_window(window_title);
    ASSERT_TRUE(window) << "the start hung";
    EXPECT_EQ(second.count_lines("[WARN] the saved window state is ignored: " + state_file().string()
                  + ": is not a regular file"), 1u);
    EXPECT_EQ(second.count_lines("no log file is written"), 0u);
    quit(second, *window);
    EXPECT_EQ(fs::status(log_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
