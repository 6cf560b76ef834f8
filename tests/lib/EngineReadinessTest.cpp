/*
 * Times wait_for_sidecar against launched fixture engines that answer late, with unusual statuses
 * or with errors. Environment variables choose the engine's behaviour, and the engine inherits
 * them at launch, so each test sets them before it builds an Engine. Statuses 204, 302 and 399
 * count as ready, while 404 and 500 keep the wait going until it gives up.
 */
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

// Launches without waiting for readiness, so that a test can make and time that wait itself.
struct Engine {
    EngineBundle bundle;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<Sidecar> sidecar = std::make_shared<Sidecar>();
    std::uint16_t port = 0;

    Engine()
    {
        platform->resource_dir_value = bundle.resource_dir();
        auto launched = start_sidecar(make_app(platform, sidecar));
        if (!launched)
            throw std::runtime_error(launched.error());
        port = *launched;
    }
    ~Engine() { sidecar->stop(); }
};

}

TEST(EngineReadiness, EngineThatAnswersLateIsReady)
{
    // Only lends a folder for the record: its path must be in the environment before the Engine,
    // with its own bundle, exists.
    EngineBundle scratch;
    ScopedEnvironment environment { { "FIXTURE_START_DELAY_MS", "1200" },
        { "FIXTURE_RECORD", scratch.scratch("record.json").string() } };
    Engine engine;
    auto started = std::chrono::steady_clock::now();
    auto ready = wait_for_sidecar(engine.port);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ready.has_value());
    EXPECT_GE(took, 1200ms);
    auto record = fixture_record(scratch.scratch("record.json"));
    ASSERT_TRUE(record.has_value());
    // The one request that found the engine: a plain GET of /api/version.
    ASSERT_EQ(record->at("requests").size(), 1u);
    EXPECT_EQ(record->at("requests")[0]["method"], "GET");
    EXPECT_EQ(record->at("requests")[0]["path"], "/api/version");
}

TEST(EngineReadiness, RedirectAndNoContentAreAnswers)
{
    for (auto status : { "204", "302", "399" }) {
        ScopedEnvironment environment { { "FIXTURE_VERSION_STATUS", status } };
        Engine engine;
        EXPECT_TRUE(wait_for_sidecar(engine.port).has_value()) << status;
    }
}

// Runs out the full 45 s, for both errors at once.
TEST(EngineReadinessSlow, EngineAnsweringWithAnErrorIsNeverReady)
{
    std::vector<std::unique_ptr<Engine>> engines;
    for (auto status : { "404", "500" }) {
        // Lasts for one pass only. The engine has its copy once it is launched, so the two engines
        // keep different statuses.
        ScopedEnvironment environment { { "FIXTURE_VERSION_STATUS", status } };
        engines.push_back(std::make_unique<Engine>());
    }
    // Sized before the threads start, so each writes only its own element and nothing is
    // reallocated; the results are read after the joins.
    std::vector<std::expected<void, std::string>> results(engines.size());
    std::vector<std::chrono::steady_clock::duration> took(engines.size());
    std::vector<std::thread> waits;
    for (std::size_t i = 0; i < engines.size(); ++i) {
        waits.emplace_back([&, i] {
            auto started = std::chrono::steady_clock::now();
            results[i] = wait_for_sidecar(engines[i]->port);
            took[i] = std::chrono::steady_clock::now() - started;
        });
    }
    for (auto& wait : waits)
        wait.join();
    for (std::size_t i = 0; i < engines.size(); ++i) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error(), "Tovrek's engine did not start.");
        EXPECT_GE(took[i], 45s);
        EXPECT_LT(took[i], 49s);
    }
}
