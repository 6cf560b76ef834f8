// Update failures as whoever runs the update server sees them: each failure gives the page its usual outcome and
// the log one WARN line that names the cause, and the same failure again adds nothing to the log.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "AppRun.h"
#include "EnginePage.h"
#include "MinisignTool.h"
#include "Release.h"
#include "ScratchDir.h"
#include "UpdateStory.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::HttpTestServer;
using tovrek::testing::ScratchDir;

namespace {

// Counts matching lines, not matches: a line holding the text twice adds one. A file that cannot
// be opened gives 0, so a log that was never written fails the expected count of 1.
std::size_t lines_in_file(fs::path const& file, std::string const& text)
{
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

// Runs over every report the page holds so far, so a single value says little; the test compares
// it with a count taken earlier.
std::size_t unreachable_pushes(EnginePage const& page)
{
    std::size_t count = 0;
    // `lastCheck` is null until a check has run, and indexing a null const json throws, so both
    // object tests must come before the outcome is read.
    for (auto const& report : page.reports())
        if (report.key == "update" && report.value.is_object() && report.value["lastCheck"].is_object())
            count += report.value["lastCheck"]["outcome"] == "unreachable";
    return count;
}

HttpTestServer::Route json_route(nlohmann::json const& body)
{
    HttpTestServer::Route route;
    route.body = body.dump();
    route.headers = { "Content-Type: application/json" };
    return route;
}

}

// One shell goes through all the cases, two checks each: six checks must leave three warnings,
// since a new cause is logged while its repeat is not.
TEST(E2eUpdateFailure, EachCauseIsLoggedOnceAsAWarningAndThePageSeesUnreachable)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-failures");
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    std::string const origin = "http://127.0.0.1:" + std::to_string(TOVREK_E2E_UPDATE_PORT);
    auto const log_file = bundle.home() / ".local/state/tovrek/tovrek.log";

    // A release signed by a key this build does not trust.
    auto archive = scratch.path() / "release.tar.gz";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is signed.
    std::ofstream(archive) << "not the release this build trusts";
    tovrek::testing::MinisignKeyPair stranger(scratch.path(), "stranger");
    std::string const archive_name = "Tovrek-" + next_version + "-linux-x86_64.tar.gz";
    // Version, platform and archive name agree with the offer below, which leaves the key as the
    // cause to be named.
    auto signature = stranger.sign(archive, "Tovrek " + next_version + " linux-x86_64 " + archive_name);
    HttpTestServer::Route archive_route;
    archive_route.body_file = archive;
    server.route("/releases/" + archive_name, archive_route);
    nlohmann::json offer = { { "version", next_version }, { "pub_date", "2026-12-01T10:00:00Z" },
        { "platforms", { { "linux-x86_64", { { "url", origin + "/releases/" + archive_name },
                                               { "signature", tovrek::testing::base64(signature) } } } } } };
    // A copy, so that `offer` keeps its valid date for the signature case.
    auto bad_date = offer;
    bad_date["pub_date"] = "yesterday";
    HttpTestServer::Route missing;
    missing.status = 404;
    missing.reason = "Not Found";

    struct Case {
        char const* name;
        HttpTestServer::Route check;
        std::string warning;
    };
    std::vector<Case> const cases = {
        { "404", missing,
            "[tovrek_lib::updater][WARN] update check did not complete: the update server answered with status 404 "
            "Not Found" },
        { "bad pub_date", json_route(bad_date),
            "[tovrek_lib::updater][WARN] update check did not complete: the `pub_date` field of the updater response "
            "is not an RFC 3339 date-time" },
        { "wrong signature", json_route(offer),
            "[tovrek_lib::updater][WARN] update download did not complete: the release was signed with another key" },
    };

    // In place before the shell starts, so a check that runs ahead of the loop meets the first
    // case's answer too.
    server.route(check_path(current_version), cases[0].check);
    vouch(server, scratch.path(), cases[0].check.body);
    EnginePage page(bundle, checking_page);
    AppRun app(bundle, page.environment());
    ASSERT_TRUE(page.wait_for_report("update", std::nullopt, 45s)) << "the engine page did not report";

    // Never reset between cases: the page polls for check-1, check-2 and so on, moving on only
    // once it finds one. The second case therefore starts at check-3, and a reused number would
    // trigger nothing.
    int asked = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The route and the body given to `vouch` change together, before the next check file
        // appears.
        server.route(check_path(current_version), test.check);
        vouch(server, scratch.path(), test.check.body);
        // The failure, then the same failure again.
        for (int repeat = 0; repeat < 2; ++repeat) {
            // Taken before the file is added; otherwise a quick push could already be in `before`
            // and the wait would time out.
            auto before = unreachable_pushes(page);
            page.add_file("check-" + std::to_string(++asked), "");
            ASSERT_TRUE(eventually([&] { return unreachable_pushes(page) > before; }, 30s))
                << "no \"unreachable\" reached the page";
            // The line is written before the outcome is pushed: by now the log file holds it, or never will.
            EXPECT_EQ(lines_in_file(log_file, test.warning), 1u);
        }
        EXPECT_TRUE(app.wait_for_line(test.warning)) << "not on standard output";
    }
    // Nothing else was warned about the updates, and nothing was installed.
    EXPECT_EQ(lines_in_file(log_file, "[tovrek_lib::updater][WARN]"), cases.size());
    // The last report is the push of the wrongly signed release, the one case that got as far as a
    // download.
    EXPECT_EQ(page.reports().back().value["ready"], false);
}
