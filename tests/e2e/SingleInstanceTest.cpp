/*
 * Runs the program twice from one bundle on a private session bus and checks that the second run
 * only hands over. The first run must have its window, one engine and a requested page before the
 * focus is taken away and the second starts. Each run's processes are then told apart by its mark,
 * and the first is closed last because the window and engine checks need it alive.
 */
#include <csignal>
#include <fstream>
#include <string>

#include "SessionBus.h"
#include "ShellTest.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;

namespace {

// Describes one process at a time, so each adds at most 1 however often its description holds
// "server.js".
std::size_t engines(std::string const& mark)
{
    std::size_t count = 0;
    for (auto pid : processes_marked(mark))
        if (describe({ pid }).find("server.js") != std::string::npos)
            ++count;
    return count;
}

class E2eSingleInstance : public ShellTest { };

// A second launch in the same session hands over to the running copy: its window comes forward and the second
// launch ends with 0, having started nothing.
TEST_F(E2eSingleInstance, ASecondLaunchBringsTheFirstWindowForwardAndEnds)
{
    auto& bundle = make_bundle(fixture_engine_script());
    SessionBus bus(bundle.root());
    ASSERT_TRUE(bus.ready()) << "the session bus did not start";
    auto record = bundle.root() / "engine-record.json";
    std::map<std::string, std::string> env
        = { { "DBUS_SESSION_BUS_ADDRESS", bus.address() }, { "FIXTURE_RECORD", record.string() } };

    auto& first = launch(bundle, env);
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window) << "no window titled Tovrek";
    ASSERT_TRUE(eventually([&] { return engines(first.mark()) == 1; })) << describe(processes_marked(first.mark()));
    // read_json gives nothing while the record is absent or does not parse, so the poll just tries
    // again.
    ASSERT_TRUE(eventually([&] {
        auto seen = read_json(record);
        return seen && page_requests(*seen, "/") > 0;
    })) << "the first window never showed the engine page";
    // Without this the focus check after the second launch would pass even if nothing had been
    // handed over.
    x11::focus_nothing();
    ASSERT_FALSE(x11::has_focus(*window));

    auto& second = launch(bundle, env);
    EXPECT_TRUE(exited_with(second.wait_exit(20s), 0));
    EXPECT_TRUE(eventually([&] { return x11::has_focus(*window); })) << "the first window did not get the focus";

    // The second launch said why it ended and did nothing else: no engine, no leftover clearing.
    auto lines = second.lines();
    // Must stop the test on failure, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << "the second launch did more than hand over";
    EXPECT_NE(lines[0].find("[INFO] Tovrek is already running: its window is brought forward"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(processes_marked(second.mark()).empty()) << describe(processes_marked(second.mark()));
    EXPECT_EQ(engines(first.mark()), 1u);
    EXPECT_EQ(x11::count_windows(window_title), 1u);
    EXPECT_TRUE(first.running());

    x11::request_close(*window);
    EXPECT_TRUE(exited_with(first.wait_exit(20s), 0));
}

}
