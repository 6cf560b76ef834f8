#include <chrono>
#include <ctime>
#include <string>

#include <signal.h>

#include "EnginePage.h"
#include "ShellTest.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t page_colour = 0x2050C0;

class E2eLifecycle : public ShellTest {
protected:
    // The fixture engine, serving a page of one plain colour and keeping a record of what it saw.
    std::map<std::string, std::string> engine_env(TestBundle const& bundle)
    {
        write_file(bundle.root() / "page.html",
            "<!doctype html><title>engine page</title><body style=\"margin:0; background:#2050C0\"></body>");
        return {
            { "FIXTURE_RECORD", record(bundle).string() },
            { "FIXTURE_PAGE_FILE", (bundle.root() / "page.html").string() },
        };
    }

    // The shell with an engine that exits with status 3 as soon as it starts.
    AppRun& launch_engine_that_exits(TestBundle const& bundle)
    {
        auto env = engine_env(bundle);
        env["FIXTURE_EXIT_CODE"] = "3";
        return launch(bundle, env);
    }

    static fs::path record(TestBundle const& bundle) { return bundle.root() / "engine-record.json"; }

    static bool engine_page_requested(TestBundle const& bundle)
    {
        auto seen = read_json(record(bundle));
        return seen && page_requests(*seen, "/") > 0;
    }

    // Waits (bounded) for the start page to look as the predicate wants; keeps a picture when it never does.
    template<typename Predicate>
    static bool start_page_looks(unsigned long window, Predicate wanted, std::string const& name)
    {
        std::optional<x11::Image> last;
        bool seen = eventually([&] {
            last = x11::capture(window);
            return last && wanted(look_at_start_page(*last));
        });
        if (!seen && last)
            std::cerr << "picture of the window: " << keep_picture(*last, name) << '\n';
        return seen;
    }

    static bool shows_failure(StartPageLook look) { return look.quit_button && look.paragraph_lines >= 3; }

    // Waits (bounded) until the start page's own text holds the sentence; says what it held when it never does.
    static bool start_page_says(unsigned long window, std::string const& sentence)
    {
        std::optional<std::string> last;
        bool said = eventually([&] {
            last = x11::copy_page_text(window);
            return last && last->find(sentence) != std::string::npos;
        });
        if (!said)
            std::cerr << "the page's text: " << last.value_or("(nothing copied)") << '\n';
        return said;
    }

    // Clicks the start page's "Quit" button: the one text drawn in --ink (#F2F2ED).
    static bool click_quit(unsigned long window)
    {
        auto image = x11::capture(window);
        if (!image)
            return false;
        long x = 0, y = 0, count = 0;
        for (int row = 0; row < image->height; ++row)
            for (int column = 0; column < image->width; ++column)
                if (near(image->at(column, row), 0xF2F2ED, 12)) {
                    x += column;
                    y += row;
                    ++count;
                }
        if (count < 10)
            return false;
        x11::click(window, static_cast<int>(x / count), static_cast<int>(y / count));
        return true;
    }

    static void expect_closed_with_zero(AppRun& run, unsigned long window)
    {
        x11::request_close(window);
        EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
        EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }))
            << "a process of the run is still there:\n" << describe(processes_marked(run.mark()));
    }
};

TEST_F(E2eLifecycle, EnginePageIsShownOnceTheEngineAnswers)
{
    auto& bundle = make_bundle(fixture_engine_script());
    auto& run = launch(bundle, engine_env(bundle));
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window) << "no window titled Tovrek";

    ASSERT_TRUE(eventually([&] { return engine_page_requested(bundle); })) << "the web view never asked for the engine page";
    // The shell asked the engine whether it was up before it pointed the window at it.
    auto seen = *read_json(record(bundle));
    auto const& requests = seen["requests"];
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].value("path", ""), "/api/version");

    // And the window shows that page now, not the dark start page.
    std::optional<x11::Image> last;
    EXPECT_TRUE(eventually([&] {
        last = x11::capture(*window);
        return last && last->at(last->width / 2, last->height / 2) == page_colour;
    })) << (last ? "picture of the window: " + keep_picture(*last, "engine-page").string() : "no picture");
    EXPECT_TRUE(run.running());
}

TEST_F(E2eLifecycle, EngineOutputIsLoggedAsLogLinesInUtc)
{
    auto& bundle = make_bundle(fixture_engine_script());
    write_file(bundle.root() / "out.txt", "first line\r\nsecond line\n");
    write_file(bundle.root() / "err.txt", "a warning\n");
    auto env = engine_env(bundle);
    env["FIXTURE_STDOUT_FILE"] = (bundle.root() / "out.txt").string();
    env["FIXTURE_STDERR_FILE"] = (bundle.root() / "err.txt").string();
    env["TZ"] = "TOV-14"; // fourteen hours east of UTC, with no time zone database needed
    auto& run = launch(bundle, env);

    auto first = run.wait_for_line("engine: first line");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ends_with("[tovrek_lib][INFO] engine: first line")) << *first;
    auto second = run.wait_for_line("engine: second line");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->ends_with("[tovrek_lib][INFO] engine: second line")) << *second;
    auto warning = run.wait_for_line("engine: a warning");
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->ends_with("[tovrek_lib][WARN] engine: a warning")) << *warning;

    // The time in the line is UTC, whatever the zone of the process.
    std::tm logged {};
    ASSERT_TRUE(strptime(first->c_str(), "[%Y-%m-%d][%H:%M:%S]", &logged)) << *first;
    auto difference = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(timegm(&logged));
    EXPECT_LT(std::chrono::abs(difference), 2min) << *first;
    // Every line of the run is checked for its form when the test ends.
}

TEST_F(E2eLifecycle, CloseRequestEndsTheAppWithZeroAndStopsTheEngine)
{
    auto& bundle = make_bundle(fixture_engine_script());
    auto& run = launch(bundle, engine_env(bundle));
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return engine_page_requested(bundle); }));

    expect_closed_with_zero(run, *window);
    auto seen = read_json(record(bundle));
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["signals"], nlohmann::json({ "SIGTERM" })) << "the engine is stopped once, by SIGTERM";
    EXPECT_EQ(run.count_lines("[ERROR]"), 0u) << "the engine's end by a quit is no news";
}

TEST_F(E2eLifecycle, AnEngineThatExitsAtOnceIsReportedWithinTwoSecondsAndTheAppStays)
{
    auto& bundle = make_bundle(fixture_engine_script());
    auto& run = launch_engine_that_exits(bundle);
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);

    auto line = run.wait_for_line("Tovrek's engine did not start.");
    ASSERT_TRUE(line);
    // The engine wrote its record just before it exited.
    auto reported = fs::file_time_type::clock::now();
    EXPECT_LT(reported - fs::last_write_time(record(bundle)), 2s) << "reported late";
    EXPECT_TRUE(line->ends_with("[tovrek_lib][ERROR] Tovrek's engine did not start.")) << *line;
    EXPECT_EQ(run.count_lines("[tovrek_lib][ERROR] the engine exited with status 3"), 1u);
    EXPECT_TRUE(start_page_says(*window, "Tovrek could not start"));

    EXPECT_FALSE(run.wait_exit(3s)) << "the app ended by itself";
    EXPECT_EQ(zombie_children(run.pid()), std::vector<pid_t> {});
    expect_closed_with_zero(run, *window);
}

TEST_F(E2eLifecycle, AnEngineKilledWhileItsPageIsShownIsLoggedReapedAndTheStartPageSaysToRestart)
{
    auto& bundle = make_bundle(fixture_engine_script());
    auto& run = launch(bundle, engine_env(bundle));
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] {
        auto shown = x11::capture(*window);
        return shown && shown->at(shown->width / 2, shown->height / 2) == page_colour;
    })) << "the engine page was never shown";
    pid_t engine = (*read_json(record(bundle)))["pid"];

    ASSERT_EQ(kill(engine, SIGKILL), 0);
    auto line = run.wait_for_line("the engine was killed by signal 9 (SIGKILL)");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with("[tovrek_lib][ERROR] the engine was killed by signal 9 (SIGKILL)")) << *line;
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(engine)); })) << "not reaped";
    EXPECT_EQ(zombie_children(run.pid()), std::vector<pid_t> {});

    EXPECT_TRUE(start_page_says(*window, "Tovrek stopped"));
    EXPECT_TRUE(start_page_says(*window, "stopped unexpectedly. Quit Tovrek and open it again"));
    EXPECT_EQ(run.count_lines("[ERROR]"), 1u);
    EXPECT_TRUE(run.running());

    ASSERT_TRUE(click_quit(*window));
    EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
    EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }))
        << "a process of the run is still there:\n" << describe(processes_marked(run.mark()));
}

TEST_F(E2eLifecycle, AKilledWebProcessBringsTheFailedStartPageBackWithItsQuitButton)
{
    auto& bundle = make_bundle(fixture_engine_script());
    auto& run = launch_engine_that_exits(bundle);
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    ASSERT_TRUE(start_page_says(*window, "Tovrek could not start"));

    auto web = children_named(run.pid(), "WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process";
    for (pid_t pid : web)
        kill(pid, SIGKILL);
    EXPECT_TRUE(run.wait_for_line("[tovrek_lib][WARN] the page in the window stopped working (its process crashed or "
                                  "was killed); loading it again"));
    EXPECT_TRUE(eventually([&] {
        auto now = children_named(run.pid(), "WebKitWebProces");
        return !now.empty() && now != web;
    })) << "no new web process";
    // The start page loads afresh in a new web process and hears its failure again.
    EXPECT_TRUE(start_page_says(*window, "Tovrek could not start"));
    EXPECT_TRUE(run.running());

    std::optional<x11::Image> before_click = x11::capture(*window);
    ASSERT_TRUE(click_quit(*window));
    bool ended = exited_with(run.wait_exit(20s), 0);
    EXPECT_TRUE(ended);
    if (!ended && before_click)
        std::cerr << "picture of the window: " << keep_picture(*before_click, "start-page-reloaded") << '\n';
    EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }))
        << "a process of the run is still there:\n" << describe(processes_marked(run.mark()));
}

TEST_F(E2eLifecycle, MissingRuntimeIsReportedAndTheAppStaysOpen)
{
    auto& bundle = make_bundle(fixture_engine_script(), Runtime::Missing);
    auto& run = launch(bundle, engine_env(bundle));
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);

    auto line = run.wait_for_line("The application is missing its runtime. Reinstall Tovrek.");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with("[tovrek_lib][ERROR] The application is missing its runtime. Reinstall Tovrek.")) << *line;
    // "sidecar-failed" reached the start page: it shows the failure and its "Quit" button.
    EXPECT_TRUE(start_page_looks(*window, shows_failure, "missing-runtime"));

    // Nothing retries and nothing quits: the window stays until the user closes it.
    EXPECT_FALSE(run.wait_exit(3s)) << "the app ended by itself";
    EXPECT_TRUE(x11::window_exists(window_title));
    EXPECT_FALSE(fs::exists(record(bundle))) << "an engine ran";
    expect_closed_with_zero(run, *window);
}

// Started from the desktop nobody reads standard output: the cause is folded away on the start page under "Details",
// which names the log file, and the log file has it too.
TEST_F(E2eLifecycle, MissingRuntimeShowsItsCauseUnderDetailsAndInTheLogFile)
{
    auto& bundle = make_bundle(fixture_engine_script(), Runtime::Missing);
    auto& run = launch(bundle, engine_env(bundle));
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    std::string const cause = "The application is missing its runtime. Reinstall Tovrek.";
    ASSERT_TRUE(run.wait_for_line(cause));
    ASSERT_TRUE(start_page_looks(*window, shows_failure, "missing-runtime-details"));

    auto const log_file = bundle.home() / ".local/state/tovrek/tovrek.log";
    std::ifstream in(log_file);
    std::string logged { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    EXPECT_NE(logged.find("[tovrek_lib][ERROR] " + cause), std::string::npos) << logged;
    EXPECT_NE(logged.find("[tovrek_lib][INFO] Tovrek " + std::string(TOVREK_E2E_VERSION) + " starting from "
                  + bundle.bundle().string() + " on linux-x86_64"),
        std::string::npos) << logged;

    // Folded away at first; opened from the keyboard (the Quit button, then "Details"), its text can be copied.
    auto before = x11::copy_page_text(*window);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->find(cause), std::string::npos) << *before;
    x11::press_key(*window, "Tab");
    x11::press_key(*window, "Tab");
    x11::press_key(*window, "space");
    EXPECT_TRUE(start_page_says(*window, cause));
    EXPECT_TRUE(start_page_says(*window, "The log file is " + log_file.string()));
    EXPECT_TRUE(run.running());
    expect_closed_with_zero(run, *window);
}

// Runs out the whole 45-second limit, mostly idle: like every "...Slow" suite, only in the normal build's run.
using E2eLifecycleSlow = E2eLifecycle;

TEST_F(E2eLifecycleSlow, EngineThatNeverAnswersFailsAfterFortyFiveSeconds)
{
    auto& bundle = make_bundle(fixture_engine_script());
    auto env = engine_env(bundle);
    env["FIXTURE_HANG"] = "1";
    auto started = std::chrono::steady_clock::now();
    auto& run = launch(bundle, env);
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);

    auto line = run.wait_for_line("Tovrek's engine did not start.", 75s);
    ASSERT_TRUE(line) << "no failure after 75 s";
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(line->ends_with("[tovrek_lib][ERROR] Tovrek's engine did not start.")) << *line;
    EXPECT_GE(waited, 45s) << "the readiness wait ended early";
    auto seen = read_json(record(bundle));
    ASSERT_TRUE(seen);
    // Asked again and again: each try gives up after 3 s, the next comes 150 ms later.
    EXPECT_GE(version_queries(*seen), 12u);
    EXPECT_EQ(page_requests(*seen, "/"), 0u);
    EXPECT_TRUE(start_page_looks(*window, shows_failure, "engine-never-answers"));

    EXPECT_TRUE(run.running());
    expect_closed_with_zero(run, *window);
    EXPECT_EQ((*read_json(record(bundle)))["signals"], nlohmann::json({ "SIGTERM" }));
}

}
