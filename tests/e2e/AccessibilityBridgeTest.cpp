// The desktop's own path: a session bus that starts the accessibility bus on demand, and the toolkit's bridge to it
// switched on, as on any desktop where nobody turned it off.
#include "SessionBus.h"
#include "ShellTest.h"

using namespace tovrek::e2e;

namespace {

class E2eAccessibilityBridge : public ShellTest { };

TEST_F(E2eAccessibilityBridge, TheShellRunsAndQuitsCleanlyWithTheBridgeOn)
{
    auto& bundle = make_bundle(fixture_engine_script());
    SessionBus bus(bundle.root(), SessionBus::Services::Standard);
    ASSERT_TRUE(bus.ready()) << "the session bus did not start";
    auto record = bundle.root() / "engine-record.json";
    auto& run = launch(bundle,
        { { "DBUS_SESSION_BUS_ADDRESS", bus.address() }, { "NO_AT_BRIDGE", unset_variable },
            { "FIXTURE_RECORD", record.string() } });

    ASSERT_TRUE(eventually([&] {
        auto seen = read_json(record);
        return seen && page_requests(*seen, "/") > 0;
    })) << "the engine page was never shown";
    // The bridge asked the session for the accessibility bus, which the session started for it.
    EXPECT_TRUE(eventually([&] { return bus.has_owner("org.a11y.Bus"); })) << "the accessibility bridge never started";

    auto window = x11::find_window("Tovrek");
    ASSERT_TRUE(window);
    x11::request_close(*window);
    // Under the sanitizers a leak or any report at exit makes this status non-zero.
    EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
    EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }));
}

}
