#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "LogCapture.h"
#include "ShellTestSupport.h"
#include "lib/StartFailure.h"
#include "lib/Startup.h"

using namespace tovrek;
using namespace tovrek::testing;

namespace {

framework::WindowConfig window(std::string label)
{
    framework::WindowConfig config;
    config.label = std::move(label);
    config.create = false;
    return config;
}

bool thread_running(std::string const& name)
{
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

// A start-up with an empty data folder, so that no leftover engine is in the way.
struct Starting : Shell {
    LogCapture log;
    TemporaryFolder data;
    ScopedEnvironment environment { { "GS_DATA_DIR", data.path().string() } };

    ~Starting() { sidecar->stop(); }

    std::vector<FakePlatform::Emitted> failures() const { return platform->emitted(); }
};

}

TEST(Startup, WithoutAMainWindowInTheConfigurationSetUpFails)
{
    for (auto labels : { std::vector<std::string> {}, std::vector<std::string> { "Main", "main " } }) {
        Shell shell;
        for (auto const& label : labels)
            shell.platform->config_value.windows.push_back(window(label));
        auto result = set_up(shell.app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the configuration declares no main window");
        for (auto const& label : labels)
            EXPECT_FALSE(shell.platform->has_window(label));
        EXPECT_EQ(shell.outside_holders(), 0); // no thread was started
    }
}

TEST(Startup, SetUpCreatesTheMainWindowWithItsHooksAndStartsUpBehindIt)
{
    Starting starting;
    TemporaryFolder opened;
    starting.environment.set("TOVREK_OPENER_RECORD", (opened / "urls").string());
    auto& config = starting.platform->config_value;
    config.windows = { window("side"), window("main") };
    config.url_opener = TOVREK_SOURCE_DIR "/tests/fixtures/opener/record";

    ASSERT_TRUE(set_up(starting.app));
    EXPECT_TRUE(starting.platform->has_window("main"));
    EXPECT_FALSE(starting.platform->has_window("side"));
    EXPECT_TRUE(until_true([] { return thread_running("stop-signals"); })); // stop signals are watched

    // The navigation hook asks the link policy with the engine's port as it is at that moment; the new-window
    // hook hands web links to the configured opener.
    auto hooks = starting.platform->window_hooks();
    ASSERT_TRUE(hooks.on_navigation && hooks.on_new_window);
    EXPECT_FALSE(hooks.on_navigation("http://127.0.0.1:5599/"));
    starting.sidecar->store(EngineChild {}, 5599);
    EXPECT_TRUE(hooks.on_navigation("http://127.0.0.1:5599/"));
    hooks.on_new_window("https://example.com/help");
    // Two openers run side by side, so either may write first.
    std::multiset<std::string> expected { "http://127.0.0.1:5599/", "https://example.com/help" };
    std::multiset<std::string> urls;
    EXPECT_TRUE(until_true([&] {
        urls.clear();
        std::istringstream text(read_file(opened / "urls").value_or(""));
        for (std::string line; std::getline(text, line);)
            urls.insert(line);
        return urls == expected;
    })) << ::testing::PrintToString(urls);

    // The start-up thread found no engine files in this bundle and said so.
    ASSERT_TRUE(starting.platform->wait_until([](FakePlatform& p) { return p.emitted_count_locked() >= 1; }));
    auto emitted = starting.platform->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "sidecar-failed");
    EXPECT_EQ(emitted[0].payload, "Could not find the application's own files: no resources");
    EXPECT_TRUE(starting.platform->navigations().empty());
}

TEST(Startup, TheStartUpThreadShowsTheEnginePageOnceItAnswers)
{
    EngineBundle bundle;
    for (bool window_still_open : { true, false }) {
        SCOPED_TRACE(window_still_open ? "window open" : "window closed meanwhile");
        Starting starting;
        starting.platform->resource_dir_value = bundle.resource_dir();
        if (window_still_open)
            starting.platform->add_window("main");

        start_up(starting.app);

        auto port = starting.sidecar->port();
        ASSERT_TRUE(port);
        EXPECT_EQ(starting.platform->navigations(),
            window_still_open ? std::vector<std::string> { "http://127.0.0.1:" + std::to_string(*port) + "/" }
                              : std::vector<std::string> {});
        EXPECT_TRUE(starting.platform->emitted().empty());
    }
}

TEST(Startup, AFailureIsLoggedSentAndSentAgainToAPageThatListensLate)
{
    Starting starting;
    starting.platform->add_window("main");

    // Nothing failed yet: a page that starts listening hears nothing.
    on_listening(starting.app, "main", "sidecar-failed");
    EXPECT_TRUE(starting.platform->emitted().empty());

    EngineBundle bundle(fixture_engine_script, EngineBundle::Runtime::Missing);
    starting.platform->resource_dir_value = bundle.resource_dir();
    start_up(starting.app);

    std::string const text = "The application is missing its runtime. Reinstall Tovrek.";
    EXPECT_EQ(untimed(starting.log.lines()), std::vector<std::string> { "[tovrek_lib][ERROR] " + text });
    EXPECT_TRUE(starting.platform->navigations().empty());
    auto emitted = starting.platform->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "sidecar-failed");
    EXPECT_EQ(emitted[0].payload, nlohmann::json(text));

    // Listening to something else brings nothing; listening to the failure brings it again.
    on_listening(starting.app, "main", "sidecar-waiting");
    EXPECT_EQ(starting.platform->emitted().size(), 1u);
    on_listening(starting.app, "main", "sidecar-failed");
    emitted = starting.platform->emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].event, "sidecar-failed");
    EXPECT_EQ(emitted[1].payload, nlohmann::json(text));
}
