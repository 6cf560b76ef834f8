#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "AppRun.h"
#include "EnginePage.h"
#include "Release.h"
#include "ScratchDir.h"
#include "UpdateStory.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::HttpTestServer;
using tovrek::testing::ScratchDir;

namespace {

// The snapshot text with its time stamp replaced by T.
std::string without_time(std::string const& state)
{
    return std::regex_replace(state, std::regex(R"("at":[1-9][0-9]*)"), "\"at\":T");
}

std::vector<std::string> update_states(EnginePage const& page, int pid)
{
    std::vector<std::string> states;
    for (auto& report : page.reports())
        if (report.key == "update" && report.pid == pid)
            states.push_back(report.value.get<std::string>());
    return states;
}

// The page asks for a check after its first update push, once the test has put /static/go in place, and for the
// restart as soon as an update is ready.
constexpr char const* update_page = R"(<script>
    const go = async () => {
        while (!(await fetch("/static/go", { cache: "no-store" })).ok)
            await new Promise(resolve => setTimeout(resolve, 100));
    };
    let pushes = 0;
    window.addEventListener("tovrek-update", () => {
        const state = window.__tovrekUpdate;
        const first = ++pushes === 1;
        report("update", JSON.stringify(state)).then(async () => {
            if (first) {
                await go();
                settle("check", window.__tovrek.invoke("tovrek_check_update"));
            }
            if (state.ready)
                settle("restart", window.__tovrek.invoke("tovrek_restart_to_update"));
        });
    });
</script>)";

// How many of the process's descriptors lead to each device file (the ones a library opens once at start).
std::map<std::string, int> device_descriptors(pid_t pid)
{
    std::map<std::string, int> counts;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        auto target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("/dev/"))
            ++counts[target];
    }
    return counts;
}

}

// The whole road of an update: the page asks, the shell downloads the release made by the release tooling and
// tells the page, the page asks for the restart, and the shell stops its engine, swaps the bundle and comes back
// as the new version with a new engine.
TEST(E2eUpdate, DownloadsInstallsAndRestartsIntoTheRelease)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-release");
    auto release = Release::make(scratch.path(), fixture_engine());
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    EnginePage page(bundle, update_page);
    AppRun app(bundle, page.environment());

    // The first image once its page is up, before anything else happens.
    auto first_push = page.wait_for_report("update", std::nullopt, 45s);
    ASSERT_TRUE(first_push) << "the engine page did not report\n" << story(page, app);
    auto devices_before = device_descriptors(app.pid());
    ASSERT_FALSE(devices_before.empty());
    page.add_file("go", "");

    // The first engine's page: the state before any check, then the download and the ready release.
    int first_engine = 0;
    ASSERT_TRUE(eventually([&] {
        for (auto& report : page.reports())
            if (report.key == "update" && report.value.get<std::string>().find("\"ready\":true") != std::string::npos) {
                first_engine = report.pid;
                return true;
            }
        return false;
    }, 60s)) << "no ready update reached the page\n" << story(page, app);
    auto states = update_states(page, first_engine);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], R"({"lastCheck":null,"ready":false,"required":false,"version":null})");
    EXPECT_EQ(without_time(states[1]), R"({"lastCheck":{"at":T,"outcome":"downloading"},"ready":false,"required":false,"version":null})");
    EXPECT_EQ(without_time(states[2]),
        R"({"lastCheck":{"at":T,"outcome":"ready"},"ready":true,"required":false,"version":")" + next_version + "\"}");
    auto check = page.wait_for_report("check", first_engine);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value, nlohmann::json({ { "resolved", nullptr } }));

    // After the restart: a new engine serves the page to the new version, whose own check says it is current.
    std::optional<EnginePage::Report> current;
    ASSERT_TRUE(eventually([&] {
        for (auto& report : page.reports())
            if (report.key == "update" && report.pid != first_engine
                && report.value.get<std::string>().find("\"outcome\":\"current\"") != std::string::npos) {
                current = report;
                return true;
            }
        return false;
    }, 60s)) << "the page of a new engine did not report\n" << story(page, app);
    int second_engine = current->pid;
    EXPECT_EQ(update_states(page, second_engine).front(), R"({"lastCheck":null,"ready":false,"required":false,"version":null})");
    EXPECT_FALSE(page.wait_for_report("restart", std::nullopt, 0ms)) << "the restart call answered the page";

    // The same shell process, now running the new build from the bundle's place.
    EXPECT_TRUE(app.running());
    std::error_code error;
    auto running = fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe", error);
    EXPECT_EQ(running, fs::canonical(bundle.executable())) << error.message();
    EXPECT_TRUE(same_bytes(bundle.executable(), release.binary));
    EXPECT_FALSE(same_bytes(bundle.executable(), TOVREK_E2E_APP));
    // The new image starts as a first launch does: nothing the old one had open came along.
    auto devices_after = device_descriptors(app.pid());
    for (auto const& [device, count] : devices_after)
        EXPECT_LE(count, devices_before[device]) << device << " is open more often after the restart";
    // The old image's web engine helpers ended with it, and the new image reaped them.
    EXPECT_TRUE(eventually([&] { return zombie_children(app.pid()).empty(); }, 10s))
        << "zombie children: " << describe(zombie_children(app.pid()));
    // Once the new version has shown its engine page nothing is left beside the bundle: the previous version it
    // kept for a rollback and the unpacking folder are gone.
    EXPECT_TRUE(eventually([&] { return names_beside(bundle) == std::set<std::string> { "Tovrek", "data", "home", "page" }; }))
        << testing::PrintToString(names_beside(bundle));

    // The first engine was asked to stop and ended by itself before the new one started.
    EXPECT_TRUE(fs::exists(page.exit_marker()));
    EXPECT_EQ(::kill(first_engine, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    auto record = page.record();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["pid"], second_engine);
    auto const& requests = (*record)["requests"];
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](auto const& r) { return r["method"] == "GET" && r["path"] == "/"; }));

    // What the update server saw: the old version's check and its one download, then the new version's check.
    // (A periodic check may add a request of either version; it changes nothing here.)
    std::vector<std::string> asked;
    for (auto const& request : server.requests()) {
        if (request.target == statement_path())
            continue; // fetched before every check
        auto agent = request.headers.find("user-agent");
        asked.push_back(request.target + " " + (agent == request.headers.end() ? "" : agent->second));
    }
    auto download = std::find(asked.begin(), asked.end(), release.archive_path + " Tovrek/" + current_version);
    ASSERT_NE(download, asked.end()) << testing::PrintToString(asked);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), *download), 1);
    EXPECT_EQ(asked.front(), check_path(current_version) + "?channel=stable Tovrek/" + current_version);
    EXPECT_NE(std::find(download, asked.end(), check_path(next_version) + "?channel=stable Tovrek/" + next_version),
        asked.end()) << testing::PrintToString(asked);
    EXPECT_EQ(app.count_lines("update " + next_version + " downloaded and verified, waiting for a restart"), 1u);
}

// Installed into a folder that also holds another program's files, the shell downloads nothing, and the restart
// command tells the page why; the folder stays exactly as it was.
TEST(E2eUpdate, RefusesToReplaceAFolderThatIsNotItsOwn)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    auto other = bundle.bundle() / "share/other-app/notes.txt";
    fs::create_directories(other.parent_path());
    std::ofstream(other) << "another program's file";
    ScratchDir scratch("tovrek-e2e-release");
    auto release = Release::make(scratch.path(), fixture_engine());
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    EnginePage page(bundle, R"(<script>
        window.addEventListener("tovrek-update", () => {
            const state = window.__tovrekUpdate;
            if (state.lastCheck === null)
                window.__tovrek.invoke("tovrek_check_update");
            else if (state.lastCheck.outcome === "unreachable")
                settle("restart", window.__tovrek.invoke("tovrek_restart_to_update"));
        });
    </script>)");
    AppRun app(bundle, page.environment());

    auto restart = page.wait_for_report("restart", std::nullopt, 60s);
    ASSERT_TRUE(restart) << story(page, app);
    auto text = restart->value.value("rejected", std::string());
    EXPECT_NE(text.find("Tovrek cannot update itself where it is installed"), std::string::npos) << restart->value;
    EXPECT_NE(text.find("share, which is not part of the bundle"), std::string::npos) << restart->value;
    EXPECT_TRUE(same_bytes(bundle.executable(), TOVREK_E2E_APP));
    EXPECT_EQ(read_bytes(other), "another program's file");
    EXPECT_EQ(names_beside(bundle), (std::set<std::string> { "Tovrek", "data", "home", "page" }));
    for (auto const& request : server.requests())
        EXPECT_NE(request.target, release.archive_path) << "the release was downloaded";
}

// A new version whose engine never comes up does not show its engine page: the shell puts the previous version back
// at once and restarts into it, in the same process and without the user quitting. The previous version's page
// learns that the update was undone; its own check is offered the same release again and ends "current" without
// fetching it.
TEST(E2eUpdate, GoesBackToThePreviousVersionAtOnceWhenTheNewOnesEngineFails)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-release");
    auto dies = scratch.path() / "dies.js";
    std::ofstream(dies) << "process.exit(3);\n";
    auto release = Release::make(scratch.path(), dies);
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    EnginePage page(bundle, update_page);
    page.add_file("go", "");
    AppRun app(bundle, page.environment());

    auto first_push = page.wait_for_report("update", std::nullopt, 45s);
    ASSERT_TRUE(first_push) << story(page, app);
    int first_engine = first_push->pid;
    ASSERT_TRUE(app.wait_for_line("did not show its engine page after the update", 90s)) << story(page, app);
    auto requests_before = server.requests().size();

    // The previous version's page, from a new engine of the same process, says the update was undone before any
    // check and after its own.
    std::vector<std::string> states;
    ASSERT_TRUE(eventually([&] {
        for (auto& report : page.reports())
            if (report.key == "update" && report.pid != first_engine) {
                states = update_states(page, report.pid);
                return states.size() >= 2;
            }
        return false;
    }, 60s)) << "the previous version's engine page did not show\n" << story(page, app);
    EXPECT_EQ(states[0], R"({"lastCheck":null,"ready":false,"required":false,"undone":")" + next_version
        + R"(","version":null})");
    EXPECT_EQ(without_time(states[1]), R"({"lastCheck":{"at":T,"outcome":"current"},"ready":false,"required":false,"undone":")"
        + next_version + R"(","version":null})");
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(same_bytes(bundle.executable(), TOVREK_E2E_APP));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), fs::canonical(bundle.executable()));
    EXPECT_EQ(read_bytes(bundle.root() / ".Tovrek.rejected"), next_version + "\n");

    // The log from the restart on, without its time stamps: the failure, one warning for the rollback, the previous
    // version's start as what it is, and one line for the rejected release offered again.
    std::vector<std::string> told;
    bool restarted = false;
    for (auto const& line : app.lines()) {
        if (restarted)
            told.push_back(std::regex_replace(line, std::regex(R"(^\[[^\]]*\]\[[^\]]*\])"), ""));
        restarted = restarted || line.ends_with("restarting into it");
    }
    auto const start_of = [&](std::string const& version) {
        return "[tovrek_lib][INFO] Tovrek " + version + " starting from " + bundle.root().string() + "/Tovrek on ";
    };
    ASSERT_EQ(told.size(), 7u) << story(page, app);
    EXPECT_EQ(told[0], "[tovrek_framework][INFO] version " + next_version + " is on probation until it shows its engine "
        "page: start 1 of 3");
    EXPECT_TRUE(told[1].starts_with(start_of(next_version))) << told[1];
    EXPECT_TRUE(told[1].ends_with(", restarted after an update from " + std::string(TOVREK_E2E_VERSION))) << told[1];
    EXPECT_EQ(told[2], "[tovrek_lib][ERROR] the engine exited with status 3");
    EXPECT_EQ(told[3], "[tovrek_lib][ERROR] Tovrek's engine did not start.");
    EXPECT_EQ(told[4], "[tovrek_framework][WARN] version " + next_version + " did not show its engine page after the "
        "update (its start failed: the engine exited with status 3); version " + TOVREK_E2E_VERSION + " is put back "
        "and " + next_version + " will not be installed again on its own");
    EXPECT_TRUE(told[5].starts_with(start_of(TOVREK_E2E_VERSION))) << told[5];
    EXPECT_TRUE(told[5].ends_with(", back after the update to " + next_version + " was rolled back")) << told[5];
    EXPECT_EQ(told[6], "[tovrek_lib::updater][INFO] update " + next_version + " is offered again; it was rolled back "
        "here, so it is not installed");
    EXPECT_EQ(app.count_lines("update download did not complete"), 0u);

    auto requests = server.requests();
    for (auto i = requests_before; i < requests.size(); ++i)
        EXPECT_NE(requests[i].target, release.archive_path) << "the rejected release was downloaded again";
    EXPECT_TRUE(eventually([&] { return names_beside(bundle) == std::set<std::string> { "Tovrek", ".Tovrek.rejected", "data", "home", "page" }; }))
        << testing::PrintToString(names_beside(bundle));
    EXPECT_EQ(app.count_lines("update " + next_version + " downloaded and verified"), 1u);
}
