#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "FakePlatform.h"
#include "lib/EngineLaunch.h"
#include "lib/EngineReadiness.h"
#include "lib/Sidecar.h"

using namespace tovrek;
using namespace tovrek::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A ready fixture engine launched into a fresh Sidecar, with the behaviour given through the environment.
class RunningEngine {
public:
    explicit RunningEngine(std::initializer_list<std::pair<std::string, std::string>> behaviour)
        : m_environment(behaviour)
    {
        m_environment.set("FIXTURE_RECORD", record_file().string());
        m_environment.set("FIXTURE_EXIT_MARKER", marker_file().string());
        platform->resource_dir_value = m_bundle.resource_dir();
        auto launched = start_sidecar(app);
        if (!launched)
            throw std::runtime_error(launched.error());
        port = *launched;
        // Once the engine answers, its signal handling is in place.
        if (!wait_for_sidecar(port))
            throw std::runtime_error("the fixture engine did not answer");
        auto record = fixture_record(record_file());
        if (!record)
            throw std::runtime_error("the fixture engine wrote no record");
        pid = record->at("pid");
    }

    std::filesystem::path record_file() const { return m_bundle.scratch("record.json"); }
    std::filesystem::path marker_file() const { return m_bundle.scratch("exited"); }

    // The signals the engine has noted so far.
    std::vector<std::string> signals() const
    {
        auto record = fixture_record(record_file());
        return record ? record->at("signals").get<std::vector<std::string>>() : std::vector<std::string> {};
    }

    EngineBundle m_bundle;
    ScopedEnvironment m_environment;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<Sidecar> sidecar = std::make_shared<Sidecar>();
    framework::App app = make_app(platform, sidecar);
    std::uint16_t port = 0;
    pid_t pid = -1;
};

template<typename F>
std::chrono::milliseconds timed(F&& f)
{
    auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}

TEST(Sidecar, EngineThatObeysSigtermEndsByItselfAndIsReaped)
{
    RunningEngine engine { { "FIXTURE_SIGTERM_DELAY_MS", "300" } };
    engine.sidecar->stop();
    // The marker is written by the engine's own exit path, which a SIGKILL would have cut off.
    EXPECT_TRUE(std::filesystem::exists(engine.marker_file()));
    EXPECT_EQ(engine.signals(), std::vector<std::string> { "SIGTERM" });
    EXPECT_TRUE(reaped(engine.pid));
    EXPECT_TRUE(our_children().empty());
    // The port stays recorded after the stop.
    EXPECT_EQ(engine.sidecar->port(), engine.port);
}

TEST(Sidecar, EngineThatIgnoresSigtermIsKilledAfterTheGraceAndPortNeverWaits)
{
    RunningEngine engine { { "FIXTURE_IGNORE_SIGTERM", "1" } };
    std::atomic<bool> first_done { false };
    std::chrono::milliseconds first_took {};
    bool gone_when_second_returned = false;
    std::thread first([&] {
        first_took = timed([&] { engine.sidecar->stop(); });
        first_done = true;
    });
    // The stop is under way once the engine has seen its SIGTERM; it now holds the child's lock for 2 s.
    ASSERT_TRUE(eventually([&] { return !engine.signals().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(engine.sidecar->port(), engine.port);
    EXPECT_FALSE(first_done) << "port() waited for the stop";
    std::thread second([&] {
        engine.sidecar->stop();
        gone_when_second_returned = !process_state(engine.pid).has_value();
    });
    first.join();
    second.join();

    EXPECT_GE(first_took, 2000ms);
    EXPECT_LT(first_took, 10000ms);
    EXPECT_TRUE(gone_when_second_returned) << "a second stop returned before the engine was gone";
    EXPECT_FALSE(std::filesystem::exists(engine.marker_file()));
    EXPECT_EQ(engine.signals(), std::vector<std::string> { "SIGTERM" });
    EXPECT_TRUE(reaped(engine.pid));
    EXPECT_TRUE(our_children().empty());
}

TEST(Sidecar, EngineThatHasAlreadyExitedIsReapedAtOnce)
{
    EngineBundle bundle;
    ScopedEnvironment environment { { "FIXTURE_EXIT_CODE", "3" },
        { "FIXTURE_RECORD", bundle.scratch("record.json").string() } };
    auto platform = std::make_shared<FakePlatform>();
    platform->resource_dir_value = bundle.resource_dir();
    auto sidecar = std::make_shared<Sidecar>();
    auto port = start_sidecar(make_app(platform, sidecar));
    ASSERT_TRUE(port.has_value()) << port.error();
    auto record = fixture_record(bundle.scratch("record.json"));
    ASSERT_TRUE(record.has_value());
    pid_t pid = record->at("pid");
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }, std::chrono::seconds(10)));

    EXPECT_LT(timed([&] { sidecar->stop(); }), 1000ms);
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(our_children().empty());
}

TEST(Sidecar, StopWithNothingToStopReturnsAtOnce)
{
    Sidecar empty;
    EXPECT_LT(timed([&] { empty.stop(); }), 100ms);
    EXPECT_FALSE(empty.port().has_value());

    RunningEngine engine { {} };
    engine.sidecar->stop();
    EXPECT_TRUE(reaped(engine.pid));
    EXPECT_LT(timed([&] { engine.sidecar->stop(); }), 100ms);
}

TEST(Sidecar, LaunchThatEndsAfterAStopKeepsNoEngine)
{
    EngineBundle bundle;
    auto platform = std::make_shared<FakePlatform>();
    platform->resource_dir_value = bundle.resource_dir();
    auto sidecar = std::make_shared<Sidecar>();
    sidecar->stop();
    auto port = start_sidecar(make_app(platform, sidecar));
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error(), "Could not start Tovrek's engine: Tovrek is quitting.");
    EXPECT_FALSE(sidecar->port().has_value());
    EXPECT_TRUE(our_children().empty());
}

TEST(Sidecar, StopRacingALaunchLeavesNoEngine)
{
    EngineBundle bundle;
    auto platform = std::make_shared<FakePlatform>();
    platform->resource_dir_value = bundle.resource_dir();
    // How long one launch takes here (sanitizers slow it down), so the stops can be spread across it.
    std::chrono::microseconds launch_time;
    {
        auto sidecar = std::make_shared<Sidecar>();
        auto app = make_app(platform, sidecar);
        auto start = Clock::now();
        ASSERT_TRUE(start_sidecar(app).has_value());
        launch_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        sidecar->stop();
    }
    int const rounds = 12;
    int kept = 0;
    for (int round = 0; round < rounds; ++round) {
        auto sidecar = std::make_shared<Sidecar>();
        auto app = make_app(platform, sidecar);
        std::expected<std::uint16_t, std::string> launched = std::unexpected(std::string("not run"));
        std::atomic<bool> go { false };
        std::vector<pid_t> left_when_stopped;
        std::thread launcher([&] {
            while (!go) { }
            launched = start_sidecar(app);
        });
        std::thread stopper([&] {
            while (!go) { }
            // Spread the stop over the launch: before the spawn, between spawn and store, and after.
            std::this_thread::sleep_for(launch_time * 3 * round / (2 * rounds));
            sidecar->stop();
            // The process may end the moment a stop returns (a set-up failure does): no engine may be left then.
            left_when_stopped = our_children();
        });
        go = true;
        launcher.join();
        stopper.join();

        if (launched) {
            ++kept; // stored before the stop, so the stop ended it
            EXPECT_EQ(sidecar->port(), *launched);
        } else {
            EXPECT_EQ(launched.error(), "Could not start Tovrek's engine: Tovrek is quitting.");
            EXPECT_FALSE(sidecar->port().has_value());
        }
        EXPECT_EQ(left_when_stopped, std::vector<pid_t> {}) << "round " << round;
        EXPECT_TRUE(our_children().empty()) << "round " << round;
    }
    // A stop that meets a launch under way waits for its engine and ends it; one that comes before the launch has
    // begun refuses it (as in LaunchThatEndsAfterAStopKeepsNoEngine). The first kind must have happened here.
    EXPECT_GT(kept, 0);
}

TEST(Sidecar, AnEngineThatEndedUnaskedIsReapedOnceAndLeavesNothingToStop)
{
    EngineBundle bundle;
    ScopedEnvironment environment { { "FIXTURE_EXIT_CODE", "3" } };
    auto platform = std::make_shared<FakePlatform>();
    platform->resource_dir_value = bundle.resource_dir();
    auto sidecar = std::make_shared<Sidecar>();
    ASSERT_TRUE(start_sidecar(make_app(platform, sidecar)).has_value());

    auto watch = sidecar->watch();
    ASSERT_TRUE(watch);
    EXPECT_GE(watch->exit_fd(), 0);
    watch->wait_until_ended();
    EXPECT_TRUE(watch->ended());
    EXPECT_EQ(process_state(watch->pid()), 'Z') << "the watch reaped it";

    auto status = sidecar->reap_if_ended();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
    EXPECT_TRUE(reaped(watch->pid()));
    EXPECT_FALSE(sidecar->reap_if_ended());
    EXPECT_FALSE(sidecar->watch());
    // The reaped pid is not the engine's any more: the stop has nothing to signal.
    EXPECT_LT(timed([&] { sidecar->stop(); }), 100ms);
    EXPECT_TRUE(sidecar->port().has_value());
}

TEST(Sidecar, AnEngineTheShellStopsIsNotReportedAsEnded)
{
    RunningEngine engine { {} };
    auto watch = engine.sidecar->watch();
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->ended());
    EXPECT_FALSE(engine.sidecar->reap_if_ended()) << "it still runs";

    engine.sidecar->stop();
    EXPECT_TRUE(watch->ended());
    EXPECT_FALSE(engine.sidecar->reap_if_ended());
    EXPECT_FALSE(engine.sidecar->watch());
    EXPECT_TRUE(reaped(engine.pid));
}
