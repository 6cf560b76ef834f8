// The window outlives what happens to the web engine's processes: a page whose web process ends comes back, a
// terminal's Ctrl-C to the whole process group leaves the helpers alone while the quit guard refuses, and a killed
// shell takes every helper with it.

#include <csignal>
#include <string>
#include <vector>

#include "JobStates.h"
#include "ShellTest.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char const* reloading = "[tovrek_lib][WARN] the page in the window stopped working (its process crashed or was killed); loading it again";

// The engine page tells the engine each push it gets, with the pushed value.
constexpr char const* pushes_reporting_page = R"(<!doctype html><meta charset=utf-8><title>engine page</title>
<script>
for (const [event, global] of [['tovrek-quit', '__tovrekQuit'], ['tovrek-update', '__tovrekUpdate']])
    window.addEventListener(event, () => fetch('/report', { method: 'POST', body: JSON.stringify({ [event]: window[global] }) }));
</script>)";

class E2eWindowResilience : public ShellTest {
protected:
    void SetUp() override
    {
        adopt_orphans(); // a killed shell's engine and helpers are left to this process, which reaps them
        write_file(m_bundle.root() / "page.html", pushes_reporting_page);
        write_file(jobs(), idle);
    }

    fs::path jobs() const { return m_bundle.root() / "jobs.json"; }
    fs::path record() const { return m_bundle.root() / "engine-record.json"; }

    AppRun& start(Group group = Group::Shared)
    {
        auto& run = launch(m_bundle, {
            { "FIXTURE_JOBS_FILE", jobs().string() },
            { "FIXTURE_RECORD", record().string() },
            { "FIXTURE_PAGE_FILE", (m_bundle.root() / "page.html").string() },
            // Still serving for a moment after SIGTERM: the page's last report can reach it.
            { "FIXTURE_SIGTERM_DELAY_MS", "1500" },
        }, group);
        EXPECT_TRUE(eventually([&] { return pushes("tovrek-quit").size() == 1; })) << "the engine page never showed";
        return run;
    }

    // The values of one kind of push that the engine page received, in order.
    std::vector<json> pushes(std::string const& event) const
    {
        std::vector<json> values;
        if (auto seen = read_json(record()))
            for (auto const& report : seen->value("reports", json::array()))
                if (report.is_object() && report.contains(event))
                    values.push_back(report[event]);
        return values;
    }

    std::size_t page_loads() const
    {
        auto seen = read_json(record());
        return seen ? page_requests(*seen, "/") : 0;
    }

    int engine_pid() const
    {
        auto seen = read_json(record());
        return seen ? seen->value("pid", 0) : 0;
    }

    // Whether the process blocks the signal, from its status.
    static bool blocks(pid_t pid, int signal_number)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigBlk:"))
                return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
        return false;
    }

    static std::vector<pid_t> web_processes(AppRun const& run) { return children_named(run.pid(), "WebKitWebProces"); }

    // Kills the web processes and waits for the page to be shown and pushed to again.
    void kill_web_processes_and_wait_for_the_page(AppRun& run, std::size_t ends)
    {
        auto loads = page_loads();
        auto quit_pushes = pushes("tovrek-quit").size();
        auto web = web_processes(run);
        ASSERT_FALSE(web.empty()) << "no web process";
        for (pid_t pid : web)
            kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return run.count_lines(reloading) == ends; })) << "no warning";
        EXPECT_TRUE(eventually([&] { return page_loads() == loads + 1 && pushes("tovrek-quit").size() == quit_pushes + 1; }))
            << "the engine page did not come back";
    }

    TestBundle& m_bundle { make_bundle(fixture_engine_script()) };
};

TEST_F(E2eWindowResilience, AKilledWebProcessBringsTheEnginePageBackWithItsPushes)
{
    auto& run = start();
    ASSERT_TRUE(eventually([&] { return pushes("tovrek-update").size() == 1; }));

    kill_web_processes_and_wait_for_the_page(run, 1);
    // The reloaded page hears the update state and the quit state like any page that loads.
    EXPECT_TRUE(eventually([&] { return pushes("tovrek-update").size() == 2; }));
    EXPECT_EQ(pushes("tovrek-quit").back(), json({ { "waiting", false } }));
    EXPECT_EQ(pushes("tovrek-update").back(), pushes("tovrek-update").front());
    EXPECT_TRUE(run.running());

    // Again: each end brings it back, up to three within a minute.
    kill_web_processes_and_wait_for_the_page(run, 2);
    kill_web_processes_and_wait_for_the_page(run, 3);
    EXPECT_EQ(run.count_lines("stopped working"), 3u);

    // The fourth within the minute: the start page comes back in its failed state, with its "Quit" button.
    auto loads = page_loads();
    for (pid_t pid : web_processes(run))
        kill(pid, SIGKILL);
    EXPECT_TRUE(run.wait_for_line("too often within a minute; showing the start page"));
    EXPECT_TRUE(run.wait_for_line("[tovrek_lib][ERROR] Tovrek's window stopped working: its page ended more than 3 times within a minute."));
    auto window = x11::find_window(window_title);
    ASSERT_TRUE(window);
    std::optional<x11::Image> last;
    EXPECT_TRUE(eventually([&] {
        last = x11::capture(*window);
        return last && look_at_start_page(*last).quit_button;
    })) << (last ? "picture of the window: " + keep_picture(*last, "page-given-up").string() : "no picture");
    EXPECT_EQ(page_loads(), loads) << "the engine page was loaded again";

    x11::request_close(*window);
    EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
    EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }));
}

TEST_F(E2eWindowResilience, CtrlCToTheWholeGroupWhileAnImageGeneratesLeavesTheWindowWorking)
{
    write_file(jobs(), image_generating);
    auto& run = start(Group::Own);
    auto helpers = children_named(run.pid(), "WebKit");
    ASSERT_GE(helpers.size(), 2u) << "expected a web process and a network process:\n" << describe(helpers);

    run.signal_group(SIGINT);
    auto dialog = x11::find_window(dialog_title);
    ASSERT_TRUE(dialog) << "no dialog";
    EXPECT_FALSE(run.wait_exit(1s)) << "the app ended";
    // The same helpers, all alive: none of them took the terminal's SIGINT.
    EXPECT_EQ(children_named(run.pid(), "WebKit"), helpers);
    x11::press_key(*dialog, "Return"); // "Keep working"
    EXPECT_TRUE(eventually([] { return !x11::window_exists(dialog_title); }));

    // The page still hears the shell: the next Ctrl-C, with only follow-on work left, is pushed to it as a wait.
    write_file(jobs(), follow_on_only);
    run.signal_group(SIGINT);
    EXPECT_TRUE(eventually([&] { return pushes("tovrek-quit").size() == 2; })) << "the page was not told";
    EXPECT_EQ(pushes("tovrek-quit").back(), json({ { "waiting", true } }));
    EXPECT_EQ(run.count_lines("stopped working"), 0u);

    // Once the work ends the app quits by itself, and the page hears that the wait is over.
    write_file(jobs(), idle);
    EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
    EXPECT_EQ(pushes("tovrek-quit").back(), json({ { "waiting", false } }));
    EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()).empty(); }))
        << "left behind:\n" << describe(processes_marked(run.mark()));
}

TEST_F(E2eWindowResilience, AKilledShellLeavesNoWebEngineProcess)
{
    auto& run = start();
    auto helpers = children_named(run.pid(), "WebKit");
    ASSERT_GE(helpers.size(), 2u);
    int engine = engine_pid();
    ASSERT_GT(engine, 0);
    // Why a terminal's Ctrl-C cannot reach the helpers: they keep the stop signals blocked, as the shell's threads
    // do; the engine, started by the shell itself, does not.
    for (pid_t pid : helpers)
        EXPECT_TRUE(blocks(pid, SIGINT) && blocks(pid, SIGTERM)) << describe({ pid });
    EXPECT_FALSE(blocks(engine, SIGINT) || blocks(engine, SIGTERM));

    run.signal(SIGKILL);
    ASSERT_TRUE(run.wait_exit(10s));
    // The engine stays for the next launch to find; every helper of the web engine goes.
    EXPECT_TRUE(eventually([&] { return processes_marked(run.mark()) == std::vector<pid_t> { engine }; }, 10s))
        << "still there:\n" << describe(processes_marked(run.mark()));
}

}
