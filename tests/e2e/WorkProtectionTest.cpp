#include <csignal>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "JobStates.h"
#include "ShellTest.h"
#include "support/HttpClient.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char const* signal_line = "[tovrek_lib][INFO] asked to stop by a signal; stopping the engine the way a quit does";

// The engine page tells the engine every quit state the shell pushes to it; the fixture keeps them in its record.
constexpr char const* quit_reporting_page = R"(<!doctype html><meta charset=utf-8><title>engine page</title>
<script>
window.addEventListener('tovrek-quit', () => {
    fetch('/report', { method: 'POST', body: JSON.stringify({ quit: window.__tovrekQuit }) });
});
</script>)";

class E2eWorkProtection : public ShellTest {
protected:
    void SetUp() override
    {
        // A shell killed here leaves its engine to this process, which then reaps it.
        adopt_orphans();
        write_file(m_bundle.root() / "page.html", quit_reporting_page);
    }

    fs::path jobs() const { return m_bundle.root() / "jobs.json"; }
    fs::path record(std::string const& name = "engine") const { return m_bundle.root() / (name + "-record.json"); }

    std::map<std::string, std::string> engine_env(std::string const& record_name = "engine") const
    {
        return {
            { "FIXTURE_JOBS_FILE", jobs().string() },
            { "FIXTURE_RECORD", record(record_name).string() },
            { "FIXTURE_PAGE_FILE", (m_bundle.root() / "page.html").string() },
            { "FIXTURE_WRITE_RECORD", "1" },
            // Still serving for a moment after SIGTERM: the page's last report can reach it.
            { "FIXTURE_SIGTERM_DELAY_MS", "1500" },
        };
    }

    // Launches the shell with the engine doing the given work, and waits for the engine page to be up and told the
    // quit state.
    AppRun& start_with(char const* work)
    {
        write_file(jobs(), work);
        auto& run = launch(m_bundle, engine_env());
        EXPECT_TRUE(eventually([&] { return quit_reports().size() == 1; })) << "the engine page never showed";
        return run;
    }

    // The waiting values the engine page was pushed, in order.
    std::vector<bool> quit_reports(std::string const& record_name = "engine") const
    {
        std::vector<bool> waiting;
        auto seen = read_json(record(record_name));
        if (!seen)
            return waiting;
        for (auto const& report : seen->value("reports", json::array()))
            if (report.contains("quit") && report["quit"].is_object())
                waiting.push_back(report["quit"].value("waiting", false));
        return waiting;
    }

    json engine_signals(std::string const& record_name = "engine") const
    {
        auto seen = read_json(record(record_name));
        return seen ? seen->value("signals", json::array()) : json();
    }

    static void expect_ended_with_zero_and_nothing_left(AppRun& run)
    {
        EXPECT_TRUE(exited_with(run.wait_exit(20s), 0)) << "the app did not end with status 0";
        EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }))
            << "a process of the run is still there:\n" << describe(processes_marked(run.mark()));
    }

    // The quit was refused: for a while nothing ends and the engine is not signalled.
    void expect_still_open(AppRun& run)
    {
        EXPECT_FALSE(run.wait_exit(2s)) << "the app ended";
        EXPECT_TRUE(x11::window_exists(window_title));
        EXPECT_EQ(engine_signals(), json::array()) << "the engine was signalled";
    }

    TestBundle& m_bundle { make_bundle(fixture_engine_script()) };
};

TEST_F(E2eWorkProtection, NothingRunningSignalEndsTheAppAndStopsTheEngine)
{
    auto& run = start_with(idle);
    run.signal(SIGTERM);
    expect_ended_with_zero_and_nothing_left(run);
    EXPECT_EQ(run.count_lines(signal_line), 1u);
    EXPECT_EQ(engine_signals(), json({ "SIGTERM" }));
}

TEST_F(E2eWorkProtection, ImageGeneratingSignalAsksAndKeepingOnLeavesTheAppOpen)
{
    auto& run = start_with(image_generating);

    run.signal(SIGTERM);
    auto dialog = x11::find_window(dialog_title);
    ASSERT_TRUE(dialog) << "no dialog";
    expect_still_open(run);

    // Escape chooses nothing, and nothing is lost.
    x11::press_key(*dialog, "Escape");
    EXPECT_TRUE(eventually([] { return !x11::window_exists(dialog_title); })) << "the dialog stayed";
    expect_still_open(run);

    // The next request asks afresh; "Keep working" (the first button, focused) keeps it open too.
    run.signal(SIGTERM);
    dialog = x11::find_window(dialog_title);
    ASSERT_TRUE(dialog) << "no second dialog";
    x11::press_key(*dialog, "Return");
    EXPECT_TRUE(eventually([] { return !x11::window_exists(dialog_title); }));
    expect_still_open(run);
    EXPECT_EQ(quit_reports(), std::vector<bool>({ false })) << "an image in progress is not a wait";
}

TEST_F(E2eWorkProtection, ImageGeneratingQuitAnywayEndsTheAppAndTheEngine)
{
    auto& run = start_with(image_generating);
    run.signal(SIGTERM);
    auto dialog = x11::find_window(dialog_title);
    ASSERT_TRUE(dialog);

    x11::press_key(*dialog, "Tab"); // to the second button, "Quit anyway"
    x11::press_key(*dialog, "Return");
    expect_ended_with_zero_and_nothing_left(run);
    EXPECT_EQ(engine_signals(), json({ "SIGTERM" }));
}

TEST_F(E2eWorkProtection, FollowOnWorkMakesTheQuitWaitUntilItEnds)
{
    auto& run = start_with(follow_on_only);
    run.signal(SIGTERM);
    EXPECT_TRUE(eventually([&] { return quit_reports() == std::vector<bool>({ false, true }); }))
        << "the page was not told that the quit waits";
    expect_still_open(run);
    EXPECT_FALSE(x11::window_exists(dialog_title)) << "follow-on work needs no dialog";

    write_file(jobs(), idle);
    expect_ended_with_zero_and_nothing_left(run);
    EXPECT_EQ(quit_reports(), std::vector<bool>({ false, true, false }));
    EXPECT_EQ(engine_signals(), json({ "SIGTERM" }));
}

TEST_F(E2eWorkProtection, FollowOnWorkSecondSignalQuitsAtOnce)
{
    auto& run = start_with(follow_on_only);
    run.signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return quit_reports() == std::vector<bool>({ false, true }); }));

    // The follow-on work goes on; the wait for it would last 65 s.
    run.signal(SIGTERM);
    EXPECT_TRUE(exited_with(run.wait_exit(10s), 0)) << "the second signal did not end the app";
    EXPECT_EQ(quit_reports(), std::vector<bool>({ false, true, false }));
    EXPECT_EQ(engine_signals(), json({ "SIGTERM" }));
    EXPECT_EQ(run.count_lines(signal_line), 2u);
    expect_ended_with_zero_and_nothing_left(run);
}

TEST_F(E2eWorkProtection, EverySignalIsLoggedOnce)
{
    auto& run = start_with(image_generating);
    // Two different signals back to back cannot merge into one; the same signal twice may, while it is pending.
    run.signal(SIGTERM);
    run.signal(SIGINT);
    EXPECT_TRUE(eventually([&] { return run.count_lines(signal_line) == 2; }));
    run.signal(SIGINT);
    run.signal(SIGTERM);
    EXPECT_TRUE(eventually([&] { return run.count_lines(signal_line) == 4; }));
    // Each one was refused and said why; the one dialog stayed one.
    EXPECT_TRUE(eventually([&] { return run.count_lines("quit refused: an image is generating") == 4; }));
    EXPECT_TRUE(eventually([] { return x11::count_windows(dialog_title) == 1; }));
    EXPECT_EQ(run.count_lines("asked to stop by a signal"), 4u);
    expect_still_open(run);
    EXPECT_EQ(x11::count_windows(dialog_title), 1u) << "a second dialog came up meanwhile";
}

TEST_F(E2eWorkProtection, CtrlQWhileAnImageGeneratesAsksOnceAndRaisesTheSameDialog)
{
    auto& run = start_with(image_generating);
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);

    x11::press_key(*window, "ctrl+q");
    auto dialog = x11::find_window(dialog_title);
    ASSERT_TRUE(dialog) << "no dialog";
    EXPECT_TRUE(eventually([&] { return run.count_lines("quit refused: an image is generating") == 1; }));

    // Again, from the main window: the same dialog comes forward, no second one.
    x11::press_key(*window, "ctrl+q");
    EXPECT_TRUE(eventually([&] { return run.count_lines("quit refused: an image is generating") == 2; }));
    EXPECT_TRUE(eventually([&] { return x11::has_focus(*dialog); })) << "the dialog did not come forward";
    EXPECT_EQ(x11::count_windows(dialog_title), 1u);
    expect_still_open(run);

    // Ctrl+W asks the same way.
    x11::press_key(*window, "ctrl+w");
    EXPECT_TRUE(eventually([&] { return run.count_lines("quit refused: an image is generating") == 3; }));
    EXPECT_EQ(x11::count_windows(dialog_title), 1u);
    expect_still_open(run);
}

// A held key repeats: the repeats are no second quit request, which would go through at once.
TEST_F(E2eWorkProtection, AHeldCtrlQIsOneRequestAndTheQuitWaitsForFollowOnWork)
{
    auto& run = start_with(follow_on_only);
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    x11::hold_key(*window, "ctrl+q", 1500ms);
    EXPECT_TRUE(eventually([&] { return quit_reports() == std::vector<bool>({ false, true }); }))
        << "the page was not told that the quit waits";
    expect_still_open(run);
    EXPECT_EQ(run.count_lines("quit refused for now: it waits for the follow-on work to finish"), 1u);

    write_file(jobs(), idle);
    expect_ended_with_zero_and_nothing_left(run);
}

TEST_F(E2eWorkProtection, CtrlQWhenIdleQuitsWithZero)
{
    auto& run = start_with(idle);
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    x11::press_key(*window, "ctrl+q");
    expect_ended_with_zero_and_nothing_left(run);
    EXPECT_EQ(engine_signals(), json({ "SIGTERM" }));
    EXPECT_EQ(run.count_lines("quit refused"), 0u);
}

TEST_F(E2eWorkProtection, EngineOfAKilledShellIsWaitedForWhileBusyThenReplaced)
{
    write_file(jobs(), image_generating);
    auto& first = launch(m_bundle, engine_env("first"));
    ASSERT_TRUE(eventually([&] { return quit_reports("first").size() == 1 && fs::exists(m_bundle.data() / "engine.json"); }));
    auto old_engine = read_json(record("first"))->value("pid", 0);
    auto engine_file = read_json(m_bundle.data() / "engine.json");
    ASSERT_TRUE(engine_file);
    int old_port = engine_file->value("port", 0);

    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_exit(10s));
    ASSERT_TRUE(eventually([] { return !x11::window_exists(window_title); }));
    ASSERT_EQ(kill(old_engine, 0), 0) << "the engine went with its shell";

    auto& second = launch(m_bundle, engine_env("second"));
    auto waiting = "found an engine left running (pid " + std::to_string(old_engine) + ", port "
        + std::to_string(old_port) + ") that is still generating; waiting for it to finish before starting";
    ASSERT_TRUE(second.wait_for_line("[tovrek_lib][INFO] " + waiting));

    // The start page shows the waiting line under the heading, and no "Quit" button.
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    std::optional<x11::Image> last;
    EXPECT_TRUE(eventually([&] {
        last = x11::capture(*window);
        if (!last)
            return false;
        auto look = look_at_start_page(*last);
        return look.paragraph_lines >= 3 && !look.quit_button;
    })) << (last ? "picture of the window: " + keep_picture(*last, "waiting").string() : "no picture");

    // Pass after pass, the old engine is asked again and no new engine is started.
    auto asked = version_queries(*read_json(record("first")));
    EXPECT_TRUE(eventually([&] { return version_queries(*read_json(record("first"))) >= asked + 2; }));
    EXPECT_FALSE(fs::exists(record("second"))) << "a new engine started beside the busy one";
    EXPECT_EQ(engine_signals("first"), json::array());

    // Once the old engine is idle it is stopped, and the engine page follows with no one doing anything.
    write_file(jobs(), idle);
    EXPECT_TRUE(second.wait_for_line("[tovrek_lib][INFO] found an engine left running by a Tovrek that was closed "
                                     "without stopping it (pid "
        + std::to_string(old_engine) + ", port " + std::to_string(old_port)
        + "); nothing was generating, so it was stopped before starting this one"));
    EXPECT_TRUE(eventually([&] { return quit_reports("second").size() == 1; })) << "the engine page did not follow";
    EXPECT_EQ(engine_signals("first"), json({ "SIGTERM" }));
    EXPECT_EQ(second.count_lines(waiting), 1u);
    EXPECT_TRUE(processes_marked(first.mark()).empty()) << "the old engine is still there";

    x11::request_close(*window);
    expect_ended_with_zero_and_nothing_left(second);
}

// The demo engine's page shows a banner while a quit waits for follow-on work.

std::size_t post(std::string const& url)
{
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
        return size * count;
    });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return static_cast<std::size_t>(status);
}

// The longest horizontal run of one colour: the banner's 1 px border in --spot is far wider than any button.
int longest_run(x11::Image const& image, std::uint32_t colour)
{
    int longest = 0;
    for (int y = 0; y < image.height; ++y) {
        int run = 0;
        for (int x = 0; x < image.width; ++x) {
            run = image.at(x, y) == colour ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

std::size_t pixels_of(x11::Image const& image, std::uint32_t colour)
{
    return static_cast<std::size_t>(std::count(image.pixels.begin(), image.pixels.end(), colour));
}

TEST_F(E2eWorkProtection, DemoPageShowsItsBannerWhileTheQuitWaits)
{
    constexpr std::uint32_t spot = 0xB4E33D;
    auto& demo = make_bundle(fs::path(TOVREK_SOURCE_DIR) / "demo/engine/server.js");
    auto& run = launch(demo, { { "DEMO_IMAGE_SECONDS", "1" }, { "DEMO_FOLLOW_ON_SECONDS", "8" } });
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    auto engine_file = demo.data() / "engine.json";
    ASSERT_TRUE(eventually([&] { return read_json(engine_file).has_value(); }));
    auto base = "http://127.0.0.1:" + std::to_string(read_json(engine_file)->value("port", 0));

    // The demo page is up once its "Generate image" button, a block of --spot, is drawn; no banner yet.
    std::optional<x11::Image> last;
    ASSERT_TRUE(eventually([&] {
        last = x11::capture(*window);
        return last && pixels_of(*last, spot) > 1500;
    })) << (last ? "picture of the window: " + keep_picture(*last, "demo").string() : "no picture");
    EXPECT_LT(longest_run(*last, spot), 300);

    ASSERT_EQ(post(base + "/api/generate"), 202u);
    ASSERT_TRUE(eventually([&] {
        tovrek::HttpRequest request;
        request.url = base + "/api/version";
        request.timeout = 2s;
        request.direct = true;
        auto answer = tovrek::http_get(request);
        if (!answer)
            return false;
        auto status = json::parse(answer->body, nullptr, false);
        return status.is_object() && status["jobs"].value("followOn", 0) > 0;
    }, 10s)) << "the demo never came to its follow-on work";

    run.signal(SIGTERM);
    EXPECT_TRUE(eventually([&] {
        last = x11::capture(*window);
        return last && longest_run(*last, spot) >= 300;
    }, 5s)) << (last ? "picture of the window: " + keep_picture(*last, "demo-banner").string() : "no picture");
    EXPECT_TRUE(run.running());

    // The follow-on work ends, and the app with it.
    EXPECT_TRUE(exited_with(run.wait_exit(30s), 0));
    EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }));
    EXPECT_TRUE(run.wait_for_line("engine: follow-on work done", 0ms)) << "the app quit before the work was done";
}

}
