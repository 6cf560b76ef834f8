#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "LogCapture.h"
#include "ShellTestSupport.h"
#include "lib/PageRecovery.h"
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

    ~Starting()
    {
        sidecar->stop();
        if (thread.joinable())
            thread.join();
    }

    // The start-up thread, as the launch hook starts it; it returns once the engine has ended or failed.
    void start_thread()
    {
        thread = std::thread([this] {
            start_up(app);
            done = true;
        });
    }

    // Waits (bounded) for the thread to return; a stop then ends a thread that would otherwise block the test.
    bool thread_returns()
    {
        bool returned = eventually([&] { return done.load(); }, std::chrono::seconds(20));
        if (!returned)
            sidecar->stop();
        thread.join();
        return returned;
    }

    // Plays the main thread until the start-up thread has handed it something.
    void run_posted_when_ready()
    {
        ASSERT_TRUE(platform->wait_until([](FakePlatform& p) { return p.posted_count_locked() > 0; }));
        platform->run_posted();
    }

    std::vector<std::string> errors() const
    {
        std::vector<std::string> found;
        for (auto& line : untimed(log.lines()))
            if (line.starts_with("[tovrek_lib][ERROR]"))
                found.push_back(line);
        return found;
    }

    std::thread thread;
    std::atomic<bool> done { false };
};

// A bundle with the fixture engine, telling its pid through its record.
struct FixtureEngine {
    EngineBundle bundle;
    ScopedEnvironment environment;

    explicit FixtureEngine(std::initializer_list<std::pair<std::string, std::string>> behaviour = {})
        : environment(behaviour)
    {
        environment.set("FIXTURE_RECORD", bundle.scratch("record.json").string());
    }

    pid_t pid() const
    {
        auto record = fixture_record(bundle.scratch("record.json"));
        return record ? record->at("pid").get<pid_t>() : -1;
    }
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

TEST(Startup, LaunchWatchesStopSignalsAndStartsUpBeforeAnyWindowExists)
{
    Starting starting;
    ASSERT_TRUE(launch(starting.app));
    EXPECT_TRUE(until_true([] { return thread_running("stop-signals"); })); // stop signals are watched

    // The start-up thread found no engine files in this bundle and said so, with no window to show anything in: the
    // start page that comes later hears it when it listens.
    ASSERT_TRUE(starting.platform->wait_until([](FakePlatform& p) { return p.emitted_count_locked() >= 1; }));
    auto emitted = starting.platform->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "sidecar-failed");
    EXPECT_EQ(emitted[0].payload, "Could not find the application's own files: no resources");
    EXPECT_FALSE(starting.platform->has_window("main"));
    on_listening(starting.app, "main", "sidecar-failed");
    EXPECT_EQ(starting.platform->emitted().size(), 2u);
}

TEST(Startup, SetUpCreatesTheMainWindowWithItsHooks)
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
    EXPECT_TRUE(starting.stage->window_created);

    // The navigation hook asks the link policy with the engine's port as it is at that moment; the new-window
    // hook hands web links the user clicked to the configured opener; the download hook lets only the user save.
    auto hooks = starting.platform->window_hooks();
    ASSERT_TRUE(hooks.on_navigation && hooks.on_new_window && hooks.on_download);
    using framework::Initiator;
    EXPECT_FALSE(hooks.on_navigation({ "http://127.0.0.1:5599/", Initiator::User }));
    starting.sidecar->store(EngineChild {}, 5599);
    EXPECT_TRUE(hooks.on_navigation({ "http://127.0.0.1:5599/", Initiator::Page }));
    hooks.on_new_window({ "https://example.com/help", Initiator::User });
    EXPECT_EQ(hooks.on_download({ "blob:http://127.0.0.1:5599/1", "../x.png", Initiator::User }), "x.png");
    EXPECT_EQ(hooks.on_download({ "blob:http://127.0.0.1:5599/1", "x.png", Initiator::Page }), std::nullopt);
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
    EXPECT_TRUE(starting.platform->navigations().empty());
}

TEST(Startup, TheEnginePageIsShownOnceTheEngineAnswersAndTheWindowExists)
{
    enum class Order { WindowFirst, EngineFirst, WindowClosedMeanwhile, PageGivenUpMeanwhile };
    for (auto order : { Order::WindowFirst, Order::EngineFirst, Order::WindowClosedMeanwhile, Order::PageGivenUpMeanwhile }) {
        SCOPED_TRACE(static_cast<int>(order));
        FixtureEngine engine { { "FIXTURE_WRITE_RECORD", "1" } }; // its record cues the readiness wait
        Starting starting;
        starting.platform->resource_dir_value = engine.bundle.resource_dir();
        starting.platform->config_value.windows = { window("main") };
        if (order != Order::EngineFirst) {
            ASSERT_TRUE(set_up(starting.app));
        }
        if (order == Order::WindowClosedMeanwhile)
            starting.platform->remove_window("main");
        std::vector<std::string> before_answer, errors_before;
        std::size_t emitted_before = 0;
        if (order == Order::PageGivenUpMeanwhile) {
            // The window's page ends four times before the engine answers: the start page stays, with its failure.
            PageRecovery recovery;
            for (int end = 0; end < 4; ++end)
                recovery(starting.app, "main", "its process crashed or was killed");
            before_answer = starting.platform->navigations();
            ASSERT_EQ(before_answer, std::vector<std::string> { "tovrek://localhost/index.html" });
            errors_before = starting.errors();
            emitted_before = starting.platform->emitted().size();
        }

        starting.start_thread();
        starting.run_posted_when_ready();
        auto port = starting.sidecar->port();
        ASSERT_TRUE(port);
        std::string const page = "http://127.0.0.1:" + std::to_string(*port) + "/";
        if (order == Order::EngineFirst) {
            EXPECT_TRUE(starting.platform->navigations().empty()) << "navigated before the window existed";
            ASSERT_TRUE(set_up(starting.app));
        }
        bool shown = order == Order::WindowFirst || order == Order::EngineFirst;
        EXPECT_EQ(starting.platform->navigations(), shown ? std::vector<std::string> { page } : before_answer);

        // The thread stays with the engine until its end; a stop by the shell is no news.
        EXPECT_FALSE(starting.done);
        starting.sidecar->stop();
        EXPECT_TRUE(starting.thread_returns());
        EXPECT_EQ(starting.errors(), errors_before);
        EXPECT_EQ(starting.platform->emitted().size(), emitted_before);
        EXPECT_TRUE(our_children().empty());
    }
}

TEST(Startup, AnEngineThatEndsWhileStartingFailsTheStartAtOnceWithHowItEnded)
{
    FixtureEngine engine { { "FIXTURE_EXIT_CODE", "3" } };
    // Its last words on standard error, as a runtime that cannot load a module writes them: more lines than are kept.
    std::string complaint;
    for (int line = 1; line <= 25; ++line)
        complaint += "error line " + std::to_string(line) + "\n";
    auto complaint_file = engine.bundle.scratch("stderr.txt");
    std::ofstream(complaint_file) << complaint;
    engine.environment.set("FIXTURE_STDERR_FILE", complaint_file.string());
    Starting starting;
    starting.platform->resource_dir_value = engine.bundle.resource_dir();
    auto started = std::chrono::steady_clock::now();
    start_up(starting.app);
    // Not the 45 s of an engine that never answers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    EXPECT_EQ(starting.errors(), (std::vector<std::string> { "[tovrek_lib][ERROR] the engine exited with status 3",
                                     "[tovrek_lib][ERROR] Tovrek's engine did not start." }));
    auto emitted = starting.platform->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "sidecar-failed");
    // The start page's details: the failure, how the engine ended, and the last 20 lines it wrote on standard error.
    std::string details = "Tovrek's engine did not start.\nthe engine exited with status 3\nThe engine's last error output:";
    for (int line = 6; line <= 25; ++line)
        details += "\n  error line " + std::to_string(line);
    EXPECT_EQ(emitted[0].payload, details);
    EXPECT_TRUE(reaped(engine.pid()));
    EXPECT_TRUE(our_children().empty());
}

TEST(Startup, AnEngineKilledWhileItsPageIsShownIsReapedAndTheStartPageComesBack)
{
    FixtureEngine engine;
    Starting starting;
    starting.platform->resource_dir_value = engine.bundle.resource_dir();
    starting.platform->config_value.windows = { window("main") };
    ASSERT_TRUE(set_up(starting.app));
    starting.start_thread();
    starting.run_posted_when_ready();
    ASSERT_EQ(starting.platform->navigations().size(), 1u);

    pid_t pid = engine.pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(starting.thread_returns());
    EXPECT_EQ(starting.errors(),
        std::vector<std::string> { "[tovrek_lib][ERROR] the engine was killed by signal 9 (SIGKILL)" });
    EXPECT_TRUE(reaped(pid));

    // The window goes back to the start page, which hears why once it listens.
    starting.platform->run_posted();
    EXPECT_EQ(starting.platform->navigations().back(), "tovrek://localhost/index.html");
    EXPECT_TRUE(starting.platform->emitted().empty());
    on_listening(starting.app, "main", "sidecar-failed");
    on_listening(starting.app, "main", "sidecar-stopped");
    auto emitted = starting.platform->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "sidecar-stopped");
    EXPECT_EQ(emitted[0].payload, "the engine was killed by signal 9 (SIGKILL)");

    // Nothing is left to stop, and nothing is started again.
    auto stopping = std::chrono::steady_clock::now();
    starting.sidecar->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(500));
    EXPECT_TRUE(our_children().empty());
}

TEST(Startup, AStopByTheShellWhileTheEngineStartsIsNoNews)
{
    FixtureEngine engine { { "FIXTURE_HANG", "1" } };
    Starting starting;
    starting.platform->resource_dir_value = engine.bundle.resource_dir();
    starting.start_thread();
    ASSERT_GT(engine.pid(), 0); // launched, and the readiness wait goes on
    starting.sidecar->stop();
    EXPECT_TRUE(starting.thread_returns());
    EXPECT_EQ(starting.errors(), std::vector<std::string> {});
    EXPECT_TRUE(starting.platform->emitted().empty());
    EXPECT_FALSE(starting.start_failure->failure());
    EXPECT_TRUE(our_children().empty());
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
    on_listening(starting.app, "main", "sidecar-stopped");
    EXPECT_EQ(starting.platform->emitted().size(), 1u);
    on_listening(starting.app, "main", "sidecar-failed");
    emitted = starting.platform->emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].event, "sidecar-failed");
    EXPECT_EQ(emitted[1].payload, nlohmann::json(text));
}
