/*
 * Runs one installation through three update checks against a local server, re-signing the same
 * release's statement between them so that only the rollout decision changes. The page's reports
 * tell when each check has settled, and the folder beside the bundle shows whether a download is
 * kept. The steps build on each other: the halt needs the download that the second check left.
 */
#include <gtest/gtest.h>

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

// Pushes of a settled check with this outcome and readiness.
std::size_t settled(EnginePage const& page, char const* outcome, bool ready)
{
    std::size_t count = 0;
    // Reports accumulate over the whole run, so this is a running total, not the latest state.
    for (auto const& report : page.reports())
        if (report.key == "update" && report.value.is_object() && report.value["lastCheck"].is_object())
            count += report.value["lastCheck"]["outcome"] == outcome && report.value["ready"] == ready;
    return count;
}

}

// The release tooling's statement decides: at 0% this installation is not offered the release, at 100% it downloads
// it, and a halt while it waits for the restart drops it.
TEST(E2eRollout, ZeroThenAllThenHalted)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-rollout");
    auto release = Release::make(scratch.path(), fixture_engine());
    sign_statement(release.statement, { "--rollout", "0:0,1000:100" });
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    serve_index(server, release);
    EnginePage page(bundle, checking_page);
    AppRun app(bundle, page.environment());
    ASSERT_TRUE(page.wait_for_report("update", std::nullopt, 45s)) << "the engine page did not report\n" << story(page, app);

    page.add_file("check-1", "");
    ASSERT_TRUE(eventually([&] { return settled(page, "current", false) >= 1; }, 30s)) << story(page, app);
    // Looked at only after the check settled, when a download it started would already show among
    // the requests.
    for (auto const& request : server.requests())
        EXPECT_NE(request.target, release.archive_path);

    sign_statement(release.statement, { "--rollout", "0:100" });
    serve_statement(server, release.statement);
    page.add_file("check-2", "");
    ASSERT_TRUE(eventually([&] { return settled(page, "ready", true) >= 1; }, 60s)) << story(page, app);
    // Required here so that its absence after the halt proves a removal.
    ASSERT_TRUE(names_beside(bundle).contains(".Tovrek.release-" + next_version)) << story(page, app);

    sign_statement(release.statement, { "--halt" });
    serve_statement(server, release.statement);
    page.add_file("check-3", "");
    // The first check's push still counts, so waiting for 1 would pass before the third check ran.
    ASSERT_TRUE(eventually([&] { return settled(page, "current", false) >= 2; }, 30s)) << story(page, app);
    EXPECT_FALSE(names_beside(bundle).contains(".Tovrek.release-" + next_version));
    EXPECT_EQ(app.count_lines("update " + next_version + " was halted by its publisher; its download is dropped"), 1u);
    EXPECT_TRUE(same_bytes(bundle.executable(), TOVREK_E2E_APP));
}
