/*
 * Exercises how the updater decides, from a signed release statement, a manifest and a rollout
 * schedule, whether to offer a release. The fixture runs a test HTTP server beside a scratch
 * folder with signing keys; a test sets the server's answer, publishes a signed statement and then
 * runs a check. The manifest served and the one the statement was made for must be the same text,
 * because the statement carries its SHA-256. What one check leaves for the next is stored in the
 * scratch folder, so the order of checks matters. Rollout arithmetic, schedule parsing and the
 * statement's URL are tested as plain functions, without a server.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "ReleaseStatementTool.h"
#include "ScratchDir.h"
#include "UpdaterTestSettings.h"
#include "framework/updater/Updater.h"
#include "framework/updater/fetch/CheckRecord.h"
#include "framework/updater/fetch/StatementFetch.h"
#include "framework/updater/release/Rollout.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tovrek::framework::CheckRecord;
using tovrek::framework::Updater;
using tovrek::framework::UpdaterSettings;

using tovrek::testing::check_path;
using tovrek::testing::archive_path;

namespace {

// Tests change the server's answer by setting a path's route again, and count on the later route
// replacing the earlier one, as when a manifest gives way to a 204.
class ReleaseStatementTest : public ::testing::Test {
protected:
    ReleaseStatementTest()
        : m_keys(m_scratch.path(), "release")
    {
        fs::create_directories(m_scratch / "Tovrek");
        // The archive does have a route, so a count of zero requests for it shows that the check
        // did not ask, not that asking would have failed.
        fixtures::HttpTestServer::Route archive;
        archive.body = "not fetched";
        m_server.route(archive_path, archive);
    }

    UpdaterSettings settings() const { return fixtures::updater_test_settings(m_server, m_keys, m_scratch / "Tovrek"); }

    // The manifest of 2.7.0 the server answers with, and the statement for it (before signing).
    std::string manifest() const
    {
        // nlohmann::json turns a list of pairs that each start with a string into an object and
        // keeps its keys sorted, so repeated calls give identical bytes. Tests depend on that when
        // they call this once for the route and again for the statement's hash.
        return json { { "version", "2.7.0" }, { "pub_date", "2026-03-01T09:00:00Z" }, { "platforms",
            { { "linux-x86_64", { { "url", m_server.url(archive_path) }, { "signature", "c2ln" } } } } } }.dump();
    }

    void answer_with_manifest(std::string const& body)
    {
        fixtures::HttpTestServer::Route route;
        route.body = body;
        m_server.route(check_path, route);
    }

    void answer_nothing_newer()
    {
        fixtures::HttpTestServer::Route route;
        route.status = 204;
        route.reason = "No Content";
        m_server.route(check_path, route);
    }

    // A null `keys` signs with the fixture's release key, the same pair that settings() is built
    // from. Pass another pair to get a well-formed statement from a different signer.
    void publish(json const& statement, fixtures::MinisignKeyPair const* keys = nullptr)
    {
        fixtures::serve_statement(m_server, fixtures::sign_statement(keys ? *keys : m_keys, m_scratch.path(), statement));
    }

    // Three outcomes have to be told apart: an error, success with an empty optional when nothing
    // is offered, and success with an update. A new Updater is made for each call, so what a later
    // check knows of an earlier one comes from the stored state.
    std::expected<std::optional<tovrek::framework::Update>, std::string> check(UpdaterSettings const& with) const
    {
        auto updater = Updater::create(with);
        if (!updater)
            return std::unexpected("set-up failed: " + updater.error());
        return updater->check();
    }

    std::size_t requests_for(std::string const& path) const
    {
        std::size_t count = 0;
        // The query is cut off before comparing, so `/a?x=1` counts for `/a`. Without a `?`, find
        // returns npos and substr keeps the whole target.
        for (auto const& request : m_server.requests())
            count += request.target.substr(0, request.target.find('?')) == path;
        return count;
    }

    // Declaration order matters: the key pair is made inside the scratch folder, so the folder
    // must be built first, and it is destroyed last.
    fixtures::ScratchDir m_scratch;
    fixtures::MinisignKeyPair m_keys;
    fixtures::HttpTestServer m_server;
};

}

// Each refusal fails the check with a sentence that says which, and nothing is downloaded; a 204 is no way around.
TEST_F(ReleaseStatementTest, RefusesStatementsThatCannotBeBelieved)
{
    auto now = std::chrono::system_clock::now();
    fixtures::MinisignKeyPair stranger(m_scratch.path(), "stranger");
    struct Case {
        char const* name;
        std::function<json(json)> change; // of a fresh statement for the manifest
        bool nothing_newer;               // the server answers 204
        std::string error;                // a part of the check's error
        fixtures::MinisignKeyPair const* signer = nullptr;
    };
    // Each case changes one aspect of an otherwise acceptable statement, so the expected fragment
    // can only come from that change. Times are offsets from a single `now`: an age of 72 hours
    // and a minute is reported as 3 days, and the message must repeat the very instant put in the
    // statement.
    std::vector<Case> const cases {
        { "expired 3 days ago", [&](json s) { s["expires"] = fixtures::utc_text(now - 72h - 1min); return s; }, false,
            "update information expired 3 days ago (" + fixtures::utc_text(now - 72h - 1min)
                + "); updates wait for fresh information" },
        { "expired, with a 204", [&](json s) { s["expires"] = fixtures::utc_text(now - 2h); return s; }, true,
            "update information expired 2 hours ago" },
        { "replayed: below the sequence seen", [](json s) { s["sequence"] = 4; return s; }, false,
            "older than information seen before (sequence 4, seen 5)" },
        { "replayed, with a 204", [](json s) { s["sequence"] = 4; return s; }, true, "sequence 4, seen 5" },
        { "another channel", [](json s) { s["channel"] = "beta"; return s; }, false,
            "the update information is for Tovrek on linux-x86_64, channel beta, not for Tovrek on linux-x86_64, "
            "channel stable" },
        { "another platform", [](json s) { s["platform"] = "linux-aarch64"; return s; }, false, "linux-aarch64" },
        { "another product", [](json s) { s["product"] = "Other"; return s; }, false, "for Other on" },
        { "a swapped manifest", [](json s) { s["manifest_sha256"] = fixtures::sha256_hex("another manifest"); return s; },
            false, "the update server's manifest is not the one the update information vouches for" },
        { "another key", [](json s) { return s; }, false, "the update information does not verify", &stranger },
        { "signed days ahead of the clock", [&](json s) {
              // Both times move together, leaving expiry 150 hours after signing, so the statement
              // is neither expired nor contradictory and only the signing time ahead of the clock
              // is left to object to.
              s["signed"] = fixtures::utc_text(now + 50h);
              s["expires"] = fixtures::utc_text(now + 200h);
              return s;
          }, false, "this computer's clock is behind" },
    };
    for (auto const& test : cases) {
        // Sequence 5 seen before, in this installation's state folder.
        fs::remove_all(m_scratch / "state");
        answer_with_manifest(manifest());
        publish(fixtures::release_statement(manifest(), "2.7.0", 5));
        // This accepted check stores sequence 5 and shows that the unchanged statement passes, so
        // the failure below is due to the change. Clearing the state first keeps one case's
        // history out of the next.
        ASSERT_TRUE(check(settings())) << test.name;

        if (test.nothing_newer)
            answer_nothing_newer();
        publish(test.change(fixtures::release_statement(manifest(), "2.7.0", 5)), test.signer);
        auto checked = check(settings());
        ASSERT_FALSE(checked) << test.name;
        EXPECT_NE(checked.error().find(test.error), std::string::npos) << test.name << ": " << checked.error();
    }
    // The count covers the accepted first checks as well as the refused ones: a check by itself
    // does not fetch the archive.
    EXPECT_EQ(requests_for(archive_path), 0u);
}

TEST_F(ReleaseStatementTest, AMissingStatementFailsTheCheck)
{
    // No statement is published here, so its path has no route and the server answers 404.
    answer_nothing_newer();
    auto checked = check(settings());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "the update information at " + m_server.url(fixtures::statement_path)
            + " answered with status 404 Not Found; nothing is updated without it");
    // Zero requests here fixes the order: the statement is fetched first, and without it the check
    // endpoint is not asked at all.
    EXPECT_EQ(requests_for(check_path), 0u);
}

// A fresh statement for the running version lets a 204 mean "current"; one naming a newer release open to this
// installation does not, since the answer is then stale.
TEST_F(ReleaseStatementTest, NothingNewerMustAgreeWithTheStatement)
{
    answer_nothing_newer();
    // A 204 brings no manifest to compare with the hash, so `{}` will do as the manifest; the
    // version is what counts.
    publish(fixtures::release_statement("{}", "2.6.0"));
    auto current = check(settings());
    ASSERT_TRUE(current) << current.error();
    EXPECT_FALSE(*current);

    publish(fixtures::release_statement(manifest(), "2.7.0"));
    auto stale = check(settings());
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().find("names 2.7.0; the answer may be stale"), std::string::npos) << stale.error();
}

// `required` comes from the statement: a manifest's own minimum_version is not believed.
TEST_F(ReleaseStatementTest, RequiredComesFromTheStatementOnly)
{
    auto with_minimum = json::parse(manifest());
    with_minimum["minimum_version"] = "2.6.5";
    answer_with_manifest(with_minimum.dump());
    // The hash is taken over the manifest including its minimum_version, so the manifest is
    // accepted as genuine and the field is still ignored.
    publish(fixtures::release_statement(with_minimum.dump(), "2.7.0"));
    auto unsigned_minimum = check(settings());
    // error() may be called only when the expected holds no value, so the message has to pick
    // between the two ways this can fail.
    ASSERT_TRUE(unsigned_minimum && *unsigned_minimum) << (unsigned_minimum ? "no update" : unsigned_minimum.error());
    EXPECT_FALSE((*unsigned_minimum)->required());

    auto statement = fixtures::release_statement(manifest(), "2.7.0");
    statement["minimum_version"] = "2.6.5";
    answer_with_manifest(manifest());
    publish(statement);
    auto signed_minimum = check(settings());
    ASSERT_TRUE(signed_minimum && *signed_minimum);
    EXPECT_TRUE((*signed_minimum)->required());
}

// A second key may sign statements, and only statements.
TEST_F(ReleaseStatementTest, AStatementKeyMaySignStatements)
{
    fixtures::MinisignKeyPair statements(m_scratch.path(), "statements");
    answer_with_manifest(manifest());
    publish(fixtures::release_statement(manifest(), "2.7.0"), &statements);
    // The refusal without statement_pubkey shows that the acceptance below comes from that one
    // setting, as the signed statement on the server stays the same.
    EXPECT_FALSE(check(settings()));
    auto trusting = settings();
    trusting.statement_pubkey = statements.public_key_base64();
    auto checked = check(trusting);
    ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error());
}

TEST(Rollout, AboutTheShareOfInstallationsIsOfferedAndNobodyLosesIt)
{
    // Schedule entries are hours since the start and a percentage. There are 10,000 buckets, and a
    // share of p percent opens those below p × 100: at 1 hour 10% opens buckets 0 to 999, at 25
    // hours 50% opens 0 to 4999, and at 49 hours all are open. The times are passed in, so the
    // real clock does not affect the result.
    tovrek::framework::Rollout rollout;
    rollout.start = std::chrono::system_clock::now() - 30h;
    rollout.schedule = { { 0, 10 }, { 24, 50 }, { 48, 100 } };
    auto day_one = rollout.start + 1h;
    auto day_two = rollout.start + 25h;
    auto day_three = rollout.start + 49h;
    std::set<int> first, second;
    std::size_t exact_first = 0;
    for (int i = 0; i < 10'000; ++i) {
        auto id = "installation-" + std::to_string(i);
        auto bucket = tovrek::framework::rollout_bucket(id, "2.7.0");
        ASSERT_EQ(bucket, tovrek::framework::rollout_bucket(id, "2.7.0")); // the same at every check
        ASSERT_LT(bucket, 10'000u);
        exact_first += bucket < 1000;
        if (tovrek::framework::rollout_open(rollout, bucket, day_one))
            first.insert(i);
        if (tovrek::framework::rollout_open(rollout, bucket, day_two))
            second.insert(i);
        EXPECT_TRUE(tovrek::framework::rollout_open(rollout, bucket, day_three));
    }
    EXPECT_EQ(first.size(), exact_first);
    // With evenly spread buckets the standard deviation would be 30 for the 10% share and 50 for
    // the 50% share, so these margins are more than three and exactly five times that.
    EXPECT_NEAR(double(first.size()), 1000, 100);
    EXPECT_NEAR(double(second.size()), 5000, 250);
    // std::includes needs both ranges sorted, which std::set provides. It holds only if everyone
    // offered the release at 10% is still offered it at 50%.
    EXPECT_TRUE(std::includes(second.begin(), second.end(), first.begin(), first.end()));
    // Another release draws the line anew.
    std::size_t moved = 0;
    // Two independent even draws from 10,000 buckets would agree about once in 10,000, so nearly
    // all 1000 identifiers should move; 900 leaves ample room.
    for (int i = 0; i < 1000; ++i) {
        auto id = "installation-" + std::to_string(i);
        moved += tovrek::framework::rollout_bucket(id, "2.7.0") != tovrek::framework::rollout_bucket(id, "2.8.0");
    }
    EXPECT_GT(moved, 900u);

    // Bucket 0 on the third day is open under any share above zero, and the share there is 100%,
    // so only the halt can close it.
    rollout.halted = true;
    EXPECT_FALSE(tovrek::framework::rollout_open(rollout, 0, day_three));
}

TEST(Rollout, RefusesSchedulesThatGoBackOrNeverFinish)
{
    // In order: a share that falls from 50 to 40, hours that run backwards, a schedule that ends
    // at 90%, an empty one, a share above 100, a start that is not a time, and a halt that is not
    // a boolean.
    for (char const* text : { R"({"schedule":[[0,50],[24,40],[48,100]]})", R"({"schedule":[[24,10],[0,100]]})",
             R"({"schedule":[[0,10],[24,90]]})", R"({"schedule":[]})", R"({"schedule":[[0,150]]})",
             R"({"start":"tomorrow"})", R"({"halted":"yes"})" })
        EXPECT_FALSE(tovrek::framework::parse_rollout(json::parse(text))) << text;
    // Start and schedule may be left out, and the share is then 100. It stays 100 despite the
    // halt, because rollout_share leaves the halt to rollout_open.
    auto plain = tovrek::framework::parse_rollout(json::parse(R"({"halted":true})"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->halted);
    EXPECT_EQ(tovrek::framework::rollout_share(*plain, std::chrono::system_clock::now()), 100);
}

// The check offers the release as this installation's bucket opens; a required update does not wait for it.
TEST_F(ReleaseStatementTest, TheCheckFollowsTheRollout)
{
    // Opening the record before any check settles the installation identifier, so the test can
    // work out the bucket that the later checks will use.
    auto record = CheckRecord::open(m_scratch / "state");
    ASSERT_TRUE(record) << record.error();
    // The identifier is the user's alone.
    EXPECT_EQ(std::filesystem::status(m_scratch / "state/update-checks.json").permissions(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto bucket = tovrek::framework::rollout_bucket(record->installation(), "2.7.0");
    answer_with_manifest(manifest());
    // The start lies an hour back, so the entry for hour 0 applies now. The entry for hour 1000 is
    // needed because a schedule that does not end at 100% is refused.
    auto with_share = [&](double share) {
        auto statement = fixtures::release_statement(manifest(), "2.7.0");
        statement["rollout"] = { { "start", fixtures::utc_text(std::chrono::system_clock::now() - 1h) },
            { "schedule", { { 0, share }, { 1000, 100 } } } };
        return statement;
    };
    // Just below and just above this installation's bucket.
    publish(with_share(bucket / 100.0));
    auto closed = check(settings());
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(*closed);
    // For bucket 3456 the shares are 34.56%, which opens buckets up to 3455, and 34.57%, which
    // opens 3456 too. A check held back by the rollout succeeds with no update; it is not an
    // error.
    publish(with_share((bucket + 1) / 100.0));
    auto open = check(settings());
    ASSERT_TRUE(open && *open);

    // A share of 0 opens no bucket, so this offer can only come from the minimum version, which
    // the running version is below.
    auto required = with_share(0);
    required["minimum_version"] = "2.7.0";
    publish(required);
    auto forced = check(settings());
    ASSERT_TRUE(forced && *forced);
    EXPECT_TRUE((*forced)->required());

    // The identifier stays, and is never sent.
    EXPECT_EQ(CheckRecord::open(m_scratch / "state")->installation(), record->installation());
    // This goes through the requests of all the checks above, both their targets with the query
    // and their header values.
    for (auto const& request : m_server.requests()) {
        EXPECT_EQ(request.target.find(record->installation()), std::string::npos);
        for (auto const& [name, value] : request.headers)
            EXPECT_EQ(value.find(record->installation()), std::string::npos) << name;
    }
}

// A halt drops a waiting download of the release; a version that runs it already keeps it.
TEST_F(ReleaseStatementTest, AHaltDropsWaitingDownloadsOnly)
{
    auto place = m_scratch / ".Tovrek.release-2.7.0";
    fs::create_directory(place);
    auto waiting = place / "ready";
    std::ofstream(waiting) << "a verified release";
    std::ofstream(place / "ready.record")
        << json { { "url", m_server.url(archive_path) }, { "version", "2.7.0" }, { "validator", "\"r\"" } }.dump();
    answer_with_manifest(manifest());
    auto halted = fixtures::release_statement(manifest(), "2.7.0", 2);
    halted["rollout"] = { { "halted", true } };
    publish(halted);

    // The path asked ends in the running version, so an installation on 2.7.0 needs a route of its
    // own. It serves the same manifest text, which the statement's hash must match.
    fixtures::HttpTestServer::Route same;
    same.body = manifest();
    m_server.route("/api/v1/updates/linux/universal/2.7.0", same);
    auto running_it = settings();
    running_it.current_version = "2.7.0";
    // The installation already on 2.7.0 checks first, while the download still exists; the other
    // order would leave nothing to show as kept. Both checks read the same statement, so a
    // sequence equal to the one already seen has to be accepted.
    auto updater = Updater::create(running_it);
    auto kept = updater->check();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(*kept);
    EXPECT_FALSE(updater->halted_release());
    EXPECT_TRUE(fs::exists(waiting));

    updater = Updater::create(settings());
    auto dropped = updater->check();
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_FALSE(*dropped);
    // The result of the check is the same as when nothing is newer, so halted_release() is what
    // tells a caller that a halt was the reason.
    EXPECT_EQ(updater->halted_release(), "2.7.0");
    EXPECT_FALSE(fs::exists(waiting));
}

TEST(StatementUrl, SitsBesideTheCheckEndpoint)
{
    // The last path segment and the query give way to
    // `statements/<target>-<arch>-<channel>.minisig`, and placeholders in the remaining path are
    // filled in. The channel comes from the query, here beta; the second URL has none and gets
    // stable.
    UpdaterSettings settings;
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.current_version = "2.6.0";
    EXPECT_EQ(tovrek::framework::statement_url(
                  "https://u.example/api/v1/updates/{{target}}/universal/{{current_version}}?channel=beta", settings),
        "https://u.example/api/v1/updates/linux/universal/statements/linux-x86_64-beta.minisig");
    EXPECT_EQ(tovrek::framework::statement_url("https://u.example/latest/{{target}}.json", settings),
        "https://u.example/latest/statements/linux-x86_64-stable.minisig");
}
