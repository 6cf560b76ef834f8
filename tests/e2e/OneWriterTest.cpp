#include <gtest/gtest.h>

#include <algorithm>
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

// Each shell's page asks for a check as soon as it shows, and for a restart once /static/restart is there, whether
// or not an update is ready; a shell with a ready update asks for the restart again then.
constexpr char const* two_sessions_page = R"(<script>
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
                settle("check", window.__tovrek.invoke("tovrek_check_update"));
                await gate("restart");
                settle("restart", window.__tovrek.invoke("tovrek_restart_to_update"));
            }
            if (state.ready) {
                await gate("restart");
                settle("restart", window.__tovrek.invoke("tovrek_restart_to_update"));
            }
        });
    });
</script>)";

std::optional<int> engine_pid(AppRun const& app)
{
    for (auto pid : processes_marked(app.mark()))
        if (describe({ pid }).find("server.js") != std::string::npos)
            return pid;
    return std::nullopt;
}

}

// Two login sessions of one user run the same bundle, each with its own session bus, so neither hands over to the
// other; the update server sends the release slowly. Only the copy that runs the bundle first checks and fetches:
// every request the server saw came from that process, the archive once. The other copy's restart, asked while the
// release is still arriving, installs nothing; the first copy's restart then installs exactly the signed release.
TEST(E2eOneWriter, OnlyTheRunningCopyFetchesAndTheOtherCopysRestartInstallsNothing)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-release");
    auto release = Release::make(scratch.path(), fixture_engine());
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    server.name_clients();
    serve(server, release);
    HttpTestServer::Route slow;
    slow.body_file = release.archive;
    slow.trickle_bytes = std::max<std::size_t>(fs::file_size(release.archive) / 40, 1); // about ten seconds
    slow.trickle_every = 250ms;
    server.route(release.archive_path, slow);
    EnginePage page(bundle, two_sessions_page);
    fs::create_directories(scratch.path() / "a");
    fs::create_directories(scratch.path() / "b");
    SessionBus bus_a(scratch.path() / "a");
    SessionBus bus_b(scratch.path() / "b");
    ASSERT_TRUE(bus_a.ready() && bus_b.ready()) << "a session bus did not start";
    auto env_a = page.environment();
    env_a["DBUS_SESSION_BUS_ADDRESS"] = bus_a.address();
    auto env_b = page.environment();
    env_b["DBUS_SESSION_BUS_ADDRESS"] = bus_b.address();

    AppRun a(bundle, env_a);
    auto archive_asked = [&] {
        auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [&](auto const& r) { return r.target == release.archive_path; });
    };
    ASSERT_TRUE(eventually(archive_asked, 60s)) << story(page, a);
    AppRun b(bundle, env_b);
    ASSERT_TRUE(b.wait_for_line("another process runs this bundle and updates it; this one does not check for updates", 60s))
        << story(page, b);
    std::optional<int> b_engine;
    ASSERT_TRUE(eventually([&] { return (b_engine = engine_pid(b)).has_value(); })) << story(page, b);

    page.add_file("restart", "");
    auto b_restart = page.wait_for_report("restart", *b_engine, 30s);
    ASSERT_TRUE(b_restart) << story(page, b);
    EXPECT_EQ(b_restart->value.value("rejected", std::string()), "No update is ready.") << b_restart->value;
    EXPECT_TRUE(same_bytes(bundle.executable(), TOVREK_E2E_APP) || same_bytes(bundle.executable(), release.binary));
    EXPECT_TRUE(b.running());

    ASSERT_TRUE(a.wait_for_line("update " + next_version + " installed in place of", 90s)) << story(page, a);
    EXPECT_TRUE(same_bytes(bundle.executable(), release.binary));
    ASSERT_TRUE(a.wait_for_line("is on probation until it shows its engine page: start 1 of 3", 30s)) << story(page, a);
    EXPECT_EQ(b.count_lines("installed in place of"), 0u) << story(page, b);
    EXPECT_EQ(b.count_lines("downloaded and verified"), 0u) << story(page, b);

    // What the server saw, by the process that asked.
    std::map<std::string, std::size_t> asked_by_a;
    for (auto const& request : server.requests()) {
        ASSERT_TRUE(request.client) << request.target << ": its process was not found";
        EXPECT_EQ(*request.client, a.pid()) << request.target << " was asked by another process";
        ++asked_by_a[request.target];
    }
    EXPECT_EQ(asked_by_a[release.archive_path], 1u) << testing::PrintToString(asked_by_a);
    EXPECT_GE(asked_by_a[check_path(current_version) + "?channel=stable"], 1u) << testing::PrintToString(asked_by_a);
}
