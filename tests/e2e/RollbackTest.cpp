#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>

#include "AppRun.h"
#include "EnginePage.h"
#include "Release.h"
#include "ScratchDir.h"
#include "SessionBus.h"
#include "UpdateStory.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::HttpTestServer;
using tovrek::testing::ScratchDir;

namespace {

// The page asks for a check once /static/go is there, and for the restart into a ready update once /static/restart
// is: the test decides when the new version starts.
constexpr char const* gated_update_page = R"(<script>
    const gate = async (name) => {
        while (!(await fetch("/static/" + name, { cache: "no-store" })).ok)
            await new Promise(resolve => setTimeout(resolve, 100));
    };
    let pushes = 0;
    window.addEventListener("tovrek-update", () => {
        const state = window.__tovrekUpdate;
        const first = ++pushes === 1;
        report("update", JSON.stringify(state)).then(async () => {
            if (first) {
                await gate("go");
                settle("check", window.__tovrek.invoke("tovrek_check_update"));
            }
            if (state.ready) {
                await gate("restart");
                settle("restart", window.__tovrek.invoke("tovrek_restart_to_update"));
            }
        });
    });
</script>)";

std::set<std::string> const nothing_beside { "Tovrek", "data", "home", "page" };

// Whether an engine of another process than `before` reported the page's first update push: a page of a new engine
// showed.
bool page_of_another_engine(EnginePage const& page, std::set<int> const& before)
{
    for (auto& report : page.reports())
        if (report.key == "update" && !before.contains(report.pid))
            return true;
    return false;
}

std::set<int> engines_reported(EnginePage const& page)
{
    std::set<int> pids;
    for (auto& report : page.reports())
        pids.insert(report.pid);
    return pids;
}

// The shell runs the first version until the update is ready; then /api/version of every engine hangs (the new
// version starts but its page cannot show) and the page asks for the restart.
struct UpdateUnderWay {
    TestBundle bundle { fixture_engine() };
    ScratchDir scratch { "tovrek-e2e-release" };
    Release release;
    HttpTestServer server { TOVREK_E2E_UPDATE_PORT };
    EnginePage page { bundle, gated_update_page };
    fs::path version_file = bundle.root() / "page/version.json";

    UpdateUnderWay()
    {
        describe(bundle);
        release = Release::make(scratch.path(), fixture_engine());
        serve(server, release);
    }

    std::map<std::string, std::string> environment(std::map<std::string, std::string> more = {}) const
    {
        auto env = page.environment();
        env["FIXTURE_VERSION_FILE"] = version_file.string();
        env.merge(more);
        return env;
    }

    // The restart into the new version, whose engine then does not answer until release_engine().
    bool restart_into_a_waiting_engine(AppRun const& app)
    {
        page.add_file("go", "");
        bool ready = eventually([&] {
            for (auto& report : page.reports())
                if (report.key == "update" && report.value.get<std::string>().find("\"ready\":true") != std::string::npos)
                    return true;
            return false;
        }, 60s);
        if (!ready)
            return false;
        std::ofstream(version_file) << R"({"hang": true})";
        page.add_file("restart", "");
        return app.wait_for_line("is on probation until it shows its engine page: start 1 of 3", 60s).has_value();
    }

    void release_engine() const { fs::remove(version_file); }
};

}

// A second launch while the new version starts (its engine page not shown yet) only brings the window forward: it
// changes nothing beside the bundle, and the new version goes on to show its page, confirmed, with one engine.
TEST(E2eRollback, ASecondLaunchWhileTheNewVersionStartsOnlyBringsItsWindowForward)
{
    UpdateUnderWay update;
    SessionBus bus(update.scratch.path());
    ASSERT_TRUE(bus.ready()) << "the session bus did not start";
    auto env = update.environment({ { "DBUS_SESSION_BUS_ADDRESS", bus.address() } });
    AppRun app(update.bundle, env);
    ASSERT_TRUE(update.restart_into_a_waiting_engine(app)) << story(update.page, app);
    auto before = engines_reported(update.page);
    auto started = read_bytes(update.bundle.root() / ".Tovrek.started");
    EXPECT_EQ(started, "starts 1\n");

    {
        AppRun second(update.bundle, env);
        auto status = second.wait_exit(20s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << story(update.page, second);
        auto lines = second.lines();
        ASSERT_EQ(lines.size(), 1u) << story(update.page, second);
        EXPECT_NE(lines[0].find("is already running: its window is brought forward"), std::string::npos) << lines[0];
        EXPECT_EQ(read_bytes(update.bundle.root() / ".Tovrek.started"), started) << "the second launch counted a start";
        EXPECT_TRUE(fs::exists(update.bundle.root() / ".Tovrek.previous"));
        EXPECT_TRUE(app.running());
    }

    update.release_engine();
    ASSERT_TRUE(eventually([&] { return page_of_another_engine(update.page, before); }, 60s))
        << "the new version's page did not show\n" << story(update.page, app);
    EXPECT_TRUE(app.wait_for_line("the update is confirmed", 20s)) << story(update.page, app);
    EXPECT_TRUE(eventually([&] { return names_beside(update.bundle) == nothing_beside; }))
        << testing::PrintToString(names_beside(update.bundle));
    EXPECT_TRUE(same_bytes(update.bundle.executable(), update.release.binary));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), fs::canonical(update.bundle.executable()));
    EXPECT_EQ(engines_of(app), 1u) << describe(processes_marked(app.mark()));
    EXPECT_EQ(app.count_lines("did not show its engine page"), 0u);
}

// The new version is quit once before its page showed (the user closed it at once). That uses one of its starts and
// nothing more: the next start runs it, its page shows, and the update is confirmed.
TEST(E2eRollback, ANewVersionQuitOnceBeforeItsPageShowedIsConfirmedAtItsNextStart)
{
    UpdateUnderWay update;
    {
        AppRun app(update.bundle, update.environment());
        ASSERT_TRUE(update.restart_into_a_waiting_engine(app)) << story(update.page, app);
        app.signal(SIGTERM);
        ASSERT_TRUE(app.wait_exit());
    }
    EXPECT_EQ(read_bytes(update.bundle.root() / ".Tovrek.started"), "starts 1\n");
    auto before = engines_reported(update.page);

    update.release_engine();
    AppRun app(update.bundle, update.environment());
    ASSERT_TRUE(app.wait_for_line("start 2 of 3", 20s)) << story(update.page, app);
    ASSERT_TRUE(eventually([&] { return page_of_another_engine(update.page, before); }, 45s))
        << "the new version's page did not show\n" << story(update.page, app);
    EXPECT_TRUE(app.wait_for_line("the update is confirmed", 20s)) << story(update.page, app);
    EXPECT_TRUE(eventually([&] { return names_beside(update.bundle) == nothing_beside; }))
        << testing::PrintToString(names_beside(update.bundle));
    EXPECT_TRUE(same_bytes(update.bundle.executable(), update.release.binary));
    EXPECT_EQ(app.count_lines("did not show its engine page"), 0u);
}

// A new version whose engine answers /api/version and ends when its page is asked for never shows that page: the
// web view's error page at the engine's address does not confirm it. The shell puts the previous version back at
// once and restarts into it: its page shows without a quit.
TEST(E2eRollback, ANewVersionWhoseEngineEndsWhenItsPageIsAskedForIsRolledBack)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-release");
    auto asked = scratch.path() / "page-asked";
    auto engine = scratch.path() / "ends-at-page.js";
    std::ofstream(engine) << R"(const http = require('http');
const fs = require('fs');
http.createServer((request, response) => {
    if (request.url === '/api/version') {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ version: '0.0.0-fixture', pid: process.pid,
            jobs: { processingImage: 0, followOn: 0, safeToRestart: true } }));
        return;
    }
    fs.writeFileSync()" << nlohmann::json(asked.string()).dump() << R"(, request.url);
    process.exit(4);
}).listen(Number(process.env.PORT), '127.0.0.1');
)";
    auto release = Release::make(scratch.path(), engine);
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    EnginePage page(bundle, gated_update_page);
    page.add_file("go", "");
    page.add_file("restart", "");
    AppRun app(bundle, page.environment());
    ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, 90s)) << "the new version's page was never asked for\n"
                                                                     << story(page, app);
    auto before = engines_reported(page);
    ASSERT_TRUE(app.wait_for_line("the engine exited with status 4", 20s)) << story(page, app);
    ASSERT_TRUE(app.wait_for_line("did not show its engine page after the update (its start failed: the engine exited "
        "with status 4)", 20s)) << story(page, app);
    ASSERT_TRUE(eventually([&] { return page_of_another_engine(page, before); }, 45s))
        << "the previous version's engine page did not appear\n" << story(page, app);
    EXPECT_EQ(app.count_lines("the update is confirmed"), 0u) << story(page, app);
    EXPECT_EQ(app.count_lines("the next start puts the previous version back"), 0u) << story(page, app);
    EXPECT_TRUE(same_bytes(bundle.executable(), TOVREK_E2E_APP));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), fs::canonical(bundle.executable()));
    EXPECT_EQ(read_bytes(bundle.root() / ".Tovrek.rejected"), next_version + "\n");
    EXPECT_TRUE(eventually([&] { return names_beside(bundle) == std::set<std::string> { "Tovrek", ".Tovrek.rejected", "data", "home", "page" }; }))
        << testing::PrintToString(names_beside(bundle));
    EXPECT_EQ(engines_of(app), 1u) << describe(processes_marked(app.mark()));
}

// A release whose shell answers --version as the install's check asks, but ends at once otherwise: it runs the real
// shell without a display, so it dies in the toolkit's set-up, long before any page could confirm it. Its starts are
// counted first thing, so the third start after the restart into it puts the previous version back. That start runs
// on in the launcher's environment, without a display; the next one shows the previous version's engine page.
TEST(E2eRollback, ANewVersionThatDiesBeforeItsWindowIsRolledBackByTheThirdStartAfterIt)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-release");
    auto release = Release::make(scratch.path(), fixture_engine(), std::nullopt, R"(#!/bin/sh
real="$(dirname "$0")/tovrek-real"
[ "$1" = --version ] && exec "$real" --version
exec env -u DISPLAY -u WAYLAND_DISPLAY "$real" "$@"
)");
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    EnginePage page(bundle, gated_update_page);
    page.add_file("go", "");
    page.add_file("restart", "");
    {
        // The restart runs the new bin/tovrek in this same process: its first start is counted, then it ends.
        AppRun app(bundle, page.environment());
        auto status = app.wait_exit(120s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << story(page, app);
        EXPECT_EQ(app.count_lines("update " + next_version + " installed in place of"), 1u) << story(page, app);
        EXPECT_EQ(app.count_lines("is on probation until it shows its engine page: start 1 of 3"), 1u) << story(page, app);
    }
    EXPECT_TRUE(same_bytes(bundle.executable(), release.binary));
    EXPECT_EQ(read_bytes(bundle.root() / ".Tovrek.started"), "starts 1\n");
    auto reports_before = page.reports().size();

    auto rolled_back = [](AppRun const& app) { return app.count_lines("did not show its engine page after the update") > 0; };
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start) + " after the restart");
        AppRun app(bundle, page.environment());
        ASSERT_TRUE(eventually([&] { return rolled_back(app) || !app.running(); }, 30s)) << story(page, app);
        if (!rolled_back(app)) {
            auto status = app.wait_exit();
            ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << story(page, app);
            EXPECT_EQ(app.count_lines("start " + std::to_string(start + 1) + " of 3"), 1u) << story(page, app);
            continue;
        }
        // The previous version runs in this process, in the environment the broken release's launcher left it:
        // without a display, so it ends too. The next start, with the session's own, shows its engine page.
        ASSERT_TRUE(app.wait_exit()) << story(page, app);
        EXPECT_TRUE(app.wait_for_line("there is no display to open its window on")) << story(page, app);
        EXPECT_TRUE(same_bytes(bundle.executable(), TOVREK_E2E_APP));
        EXPECT_EQ(read_bytes(bundle.root() / ".Tovrek.rejected"), next_version + "\n");
        AppRun previous(bundle, page.environment());
        ASSERT_TRUE(eventually([&] { return page.reports().size() > reports_before; }, 45s))
            << "the previous version's engine page did not appear\n" << story(page, previous);
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(previous.pid()) + "/exe"), fs::canonical(bundle.executable()));
        EXPECT_EQ(previous.count_lines("did not show its engine page"), 0u) << story(page, previous);
        EXPECT_TRUE(eventually([&] { return names_beside(bundle) == std::set<std::string> { "Tovrek", ".Tovrek.rejected", "data", "home", "page" }; }))
            << testing::PrintToString(names_beside(bundle));
        return;
    }
    FAIL() << "three starts after the restart and the version that cannot start is still installed";
}
