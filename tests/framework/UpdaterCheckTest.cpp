/*
 * Runs the updater's check against a local HTTP server and looks at which releases it offers,
 * which answers end in an error and which settings are refused at set-up. Most tests put an answer
 * on the check path through serve() or offer(), which also sign a statement for that body, and
 * then call check(), which builds a fresh Updater from settings() and asks. The loops rely on a
 * later answer taking the place of the earlier one on the same server. Tests of a special limit or
 * endpoint copy settings(), change a field and create their own Updater. Filling the endpoint
 * template and reading the configuration are tested without a server.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "ReleaseStatementTool.h"
#include "ScratchDir.h"
#include "framework/updater/fetch/EndpointUrl.h"
#include "framework/updater/Updater.h"
#include "UpdaterTestSettings.h"

namespace fixtures = tovrek::testing;
using nlohmann::json;
using tovrek::framework::Updater;
using tovrek::framework::UpdaterSettings;

using tovrek::testing::check_path;

namespace {

// The strings are taken by value and moved into the route. Fields not set here, such as headers
// and the stall settings, keep their defaults, and callers change them on the returned route.
fixtures::HttpTestServer::Route answer(int status, std::string reason, std::string body = {})
{
    fixtures::HttpTestServer::Route route;
    route.status = status;
    route.reason = std::move(reason);
    route.body = std::move(body);
    return route;
}

class UpdaterCheckTest : public ::testing::Test {
protected:
    UpdaterCheckTest()
        : m_keys(m_scratch.path(), "release")
    {
    }

    // The answer at check_path is found only while this template, target and current_version fill
    // to the path it names, here /api/v1/updates/linux/universal/2.6.0. Tests that need other
    // values change their own copy.
    UpdaterSettings settings() const
    {
        UpdaterSettings settings;
        settings.endpoints = { m_server.url("/api/v1/updates/{{target}}/universal/{{current_version}}?channel=stable") };
        settings.pubkey = m_keys.public_key_base64();
        settings.current_version = "2.6.0";
        settings.target = "linux";
        // The template has no placeholder for the architecture. With the target it gives the
        // platform key linux-x86_64 that release() uses.
        settings.arch = "x86_64";
        settings.bundle_dir = m_scratch / "Tovrek";
        settings.user_agent = "Tovrek/2.6.0";
        settings.state_dir = m_scratch / "state";
        return settings;
    }

    // Serves the manifest as the answer to the check.
    void offer(json const& manifest)
    {
        auto route = answer(200, "OK", manifest.dump());
        route.headers = { "Content-Type: application/json" };
        serve(route);
    }

    // Serves the answer to the check, with a fresh statement that vouches for its body.
    void serve(fixtures::HttpTestServer::Route const& route)
    {
        // The statement is made from the very body that is served, also for error statuses and
        // malformed bodies, so that a failing check fails for the reason under test and not for a
        // statement that does not fit.
        m_server.route(check_path, route);
        fixtures::vouch(m_server, m_keys, m_scratch.path(), route.body);
    }

    // The result has two layers: the outer one holds an error, the inner one is empty when there
    // is no update. Tests therefore look at `checked` first and at `*checked` after it. The prefix
    // tells a refused set-up from a failed check.
    std::expected<std::optional<tovrek::framework::Update>, std::string> check() const
    {
        auto updater = Updater::create(settings());
        if (!updater)
            return std::unexpected("set-up failed: " + updater.error());
        return updater->check();
    }

    // No test here downloads, so the url and the signature only have to be present as strings;
    // they lead to no real archive.
    static json release(std::string const& version)
    {
        return { { "version", version }, { "notes", "Fixes." }, { "pub_date", "2026-03-01T09:00:00Z" },
            { "platforms", { { "linux-x86_64", { { "url", "http://127.0.0.1:1/a.tar.gz" }, { "signature", "c2ln" } } } } } };
    }

    // A newer release whose member is set to the value.
    static json with_member(char const* name, json value)
    {
        // 2.7.0 is above the current 2.6.0, so the manifest would be offered but for the member
        // under test. Assigning replaces a member that release() already set, such as notes.
        auto manifest = release("2.7.0");
        manifest[name] = std::move(value);
        return manifest;
    }

    // Members are built in the order of declaration, and the key pair is made from the directory's
    // path, so m_scratch has to stay ahead of m_keys.
    fixtures::ScratchDir m_scratch;
    fixtures::MinisignKeyPair m_keys;
    fixtures::HttpTestServer m_server;
};

}

TEST_F(UpdaterCheckTest, AsksTheEndpointWithTheExpectedRequest)
{
    serve(answer(204, "No Content"));
    auto checked = check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(*checked); // 204: nothing new

    // The statement first, from its fixed address beside the endpoint, then the check itself.
    auto requests = m_server.requests();
    // An ASSERT, because the lines below index both entries and must not run on a shorter list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, fixtures::statement_path);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/api/v1/updates/linux/universal/2.6.0?channel=stable");
    // On this copy, operator[] adds an empty value for a missing header, which then fails the
    // comparison. The loop below has const requests and needs at(), which throws instead.
    EXPECT_EQ(requests[1].headers["accept"], "application/json");
    for (auto const& request : requests)
        EXPECT_EQ(request.headers.at("user-agent"), "Tovrek/2.6.0");
}

TEST(EndpointUrl, FillsEncodedThenPlainPlaceholders)
{
    UpdaterSettings settings;
    // The version holds two characters that must not reach a path as they are: + becomes %2B and /
    // becomes %2F, while the dots and the hyphen stay.
    settings.current_version = "2.6.0-rc.1+build/7";
    settings.target = "darwin";
    settings.arch = "x86_64";
    // bundle_type is not set above, so app is the default. The target is filled in twice, once in
    // the path and once in the query.
    EXPECT_EQ(tovrek::framework::endpoint_url(
                  "https://h/u/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}?t={{target}}", settings),
        "https://h/u/darwin/x86_64/app/2.6.0-rc.1%2Bbuild%2F7?t=darwin");
    // A parser that percent-encoded the braces still gets its placeholders filled.
    EXPECT_EQ(tovrek::framework::endpoint_url("https://h/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D", settings),
        "https://h/darwin/2.6.0-rc.1%2Bbuild%2F7");
}

TEST_F(UpdaterCheckTest, OffersOnlyStrictlyNewerVersions)
{
    struct Case {
        char const* offered;
        char const* expected; // the update's version, or null for no update
    };
    // A pre-release sorts below its own release: 2.6.0-rc.9 is older than 2.6.0, but 2.6.1-beta.1
    // is newer, as its patch number decides first. In 2.5.10 the minor number 5 loses to 6
    // whatever follows. Leading v letters are dropped before the comparison and from the version
    // reported.
    Case const cases[] = {
        { "2.7.0", "2.7.0" },
        { "v2.7.0", "2.7.0" },
        { "vv2.7.0", "2.7.0" },
        { "2.6.1-beta.1", "2.6.1-beta.1" },
        { "2.6.0", nullptr },
        { "v2.6.0", nullptr },
        { "2.6.0-rc.9", nullptr },
        { "2.5.10", nullptr },
        { "1.99.99", nullptr },
    };
    for (auto const& test : cases) {
        offer(release(test.offered));
        auto checked = check();
        ASSERT_TRUE(checked) << test.offered << ": " << checked.error();
        if (!test.expected) {
            EXPECT_FALSE(*checked) << test.offered;
            // Without an update the inner optional is empty, and the member calls below would have
            // no object to work on.
            continue;
        }
        ASSERT_TRUE(*checked) << test.offered;
        EXPECT_EQ((*checked)->version(), test.expected);
        EXPECT_EQ((*checked)->current_version(), "2.6.0");
        // The raw manifest stays as it was served: for v2.7.0 version() says 2.7.0, while the JSON
        // keeps the v.
        EXPECT_EQ((*checked)->raw_json(), release(test.offered));
    }
}

TEST_F(UpdaterCheckTest, PicksThisPlatformsRelease)
{
    // Each signature is made from its url, so taking the url of one entry and the signature of
    // another shows up as a mismatch.
    auto entry = [](char const* url) { return json { { "url", url }, { "signature", std::string("sig-") + url } }; };
    struct Case {
        char const* name;
        json manifest;
        char const* url;
    };
    // The first manifest has both keys for this platform, and the longer linux-x86_64-app has to
    // win. The darwin entries must not be picked. Only the last manifest lacks platforms, and
    // there the url and signature beside the version count.
    Case const cases[] = {
        { "app key first", { { "version", "2.7.0" }, { "platforms", {
            { "linux-x86_64", entry("http://h/plain") }, { "linux-x86_64-app", entry("http://h/app") },
            { "darwin-x86_64-app", entry("http://h/mac") } } } }, "http://h/app" },
        { "plain key next", { { "version", "2.7.0" }, { "platforms", {
            { "linux-x86_64", entry("http://h/plain") }, { "darwin-x86_64", entry("http://h/mac") } } } }, "http://h/plain" },
        { "top level without platforms", { { "version", "2.7.0" }, { "url", "http://h/top" }, { "signature", "sig-http://h/top" } },
            "http://h/top" },
    };
    for (auto const& test : cases) {
        offer(test.manifest);
        auto checked = check();
        // The message picks its text by `checked`, since error() may only be called when there is
        // an error; an empty inner optional has none.
        ASSERT_TRUE(checked && *checked) << test.name << ": " << (checked ? "no update" : checked.error());
        EXPECT_EQ((*checked)->download_url(), test.url) << test.name;
        EXPECT_EQ((*checked)->signature(), std::string("sig-") + test.url) << test.name;
    }
}

TEST_F(UpdaterCheckTest, FailsOnAnswersThatDoNotFit)
{
    // Each of these two lacks exactly one field, so the error can only name that one.
    json const no_url = { { "version", "2.7.0" }, { "platforms", { { "linux-x86_64", { { "signature", "c2ln" } } } } } };
    json const no_signature = { { "version", "2.7.0" }, { "platforms", { { "linux-x86_64", { { "url", "http://h/a" } } } } } };
    struct Case {
        char const* name;
        fixtures::HttpTestServer::Route route;
        char const* error; // a part of the error text
    };
    // Notes may not be null, though the member is there. 30 February and hour 24 have the right
    // shape, so a check of the pattern alone would let them through. The last body has 1024 * 1024
    // = 1048576 characters of notes, and the JSON around them takes it over the limit of 1048576
    // bytes.
    Case const cases[] = {
        { "server error", answer(500, "Internal Server Error", "oops"), "500 Internal Server Error" },
        { "not found", answer(404, "Not Found", ""), "404 Not Found" },
        { "redirect without a place", answer(302, "Found", ""), "302 Found" },
        { "not JSON", answer(200, "OK", "<html>"), "not JSON" },
        { "not an object", answer(200, "OK", "[1,2]"), "not a JSON object" },
        { "no version", answer(200, "OK", R"({"url":"http://h/a","signature":"c2ln"})"), "`version`" },
        { "version not semantic", answer(200, "OK", R"({"version":"2.7","url":"http://h/a","signature":"c2ln"})"),
            "not a semantic version" },
        { "platforms without ours", answer(200, "OK", json { { "version", "2.7.0" }, { "platforms", {
            { "darwin-x86_64", { { "url", "http://h/a" }, { "signature", "c2ln" } } },
            { "linux-aarch64", { { "url", "http://h/b" }, { "signature", "c2ln" } } } } } }.dump()), "linux-x86_64" },
        { "no url", answer(200, "OK", no_url.dump()), "the `url` field was not set on the updater response" },
        { "no signature", answer(200, "OK", no_signature.dump()), "the `signature` field was not set on the updater response" },
        { "no url at the top", answer(200, "OK", R"({"version":"2.7.0","signature":"c2ln"})"),
            "the `url` field was not set on the updater response" },
        { "notes not a string", answer(200, "OK", with_member("notes", 3).dump()), "`notes`" },
        { "notes null", answer(200, "OK", with_member("notes", nullptr).dump()), "`notes`" },
        { "pub_date not a string", answer(200, "OK", with_member("pub_date", 1767225600).dump()), "`pub_date`" },
        { "pub_date a bare date", answer(200, "OK", with_member("pub_date", "2026-03-01").dump()), "RFC 3339" },
        { "pub_date without a zone", answer(200, "OK", with_member("pub_date", "2026-03-01T09:00:00").dump()), "RFC 3339" },
        { "pub_date in another form", answer(200, "OK", with_member("pub_date", "Sun, 01 Mar 2026 09:00:00 GMT").dump()),
            "RFC 3339" },
        { "pub_date on 30 February", answer(200, "OK", with_member("pub_date", "2026-02-30T09:00:00Z").dump()), "RFC 3339" },
        { "pub_date at hour 24", answer(200, "OK", with_member("pub_date", "2026-03-01T24:00:00Z").dump()), "RFC 3339" },
        { "a body over 1 MiB", answer(200, "OK", with_member("notes", std::string(1024 * 1024, 'n')).dump()),
            "longer than 1048576 bytes" },
    };
    for (auto const& test : cases) {
        serve(test.route);
        auto checked = check();
        ASSERT_FALSE(checked) << test.name;
        EXPECT_NE(checked.error().find(test.error), std::string::npos) << test.name << ": " << checked.error();
    }
    // The quoted texts are the whole error.
    serve(answer(200, "OK", no_url.dump()));
    EXPECT_EQ(check().error(), "the `url` field was not set on the updater response");
    serve(answer(200, "OK", no_signature.dump()));
    EXPECT_EQ(check().error(), "the `signature` field was not set on the updater response");
}

TEST_F(UpdaterCheckTest, AcceptsRfc3339TimesInEachForm)
{
    // The forms cover a lower-case t and z, 29 February in the leap year 2028, a fraction, second
    // 60 and the offset -00:00. Second 60 is taken at any time of day: 23:59:60 at +05:30 is
    // 18:29:60 in UTC.
    for (char const* date : { "2026-03-01T09:00:00Z", "2026-03-01t09:00:00z", "2028-02-29T23:59:60.123456+05:30",
             "2026-03-01T09:00:00-00:00" }) {
        offer(with_member("pub_date", date));
        auto checked = check();
        ASSERT_TRUE(checked) << date << ": " << checked.error();
        // A check that found nothing new would pass the ASSERT too, so the update itself has to be
        // there.
        EXPECT_TRUE(checked->has_value()) << date;
    }
}

TEST_F(UpdaterCheckTest, TriesTheNextEndpointWhenOneFails)
{
    m_server.route("/broken", answer(503, "Service Unavailable"));
    offer(release("2.7.0"));
    auto with_two = settings();
    // The failing endpoint goes in front, so the update can only come from the second one, after
    // the 503.
    with_two.endpoints.insert(with_two.endpoints.begin(), m_server.url("/broken"));
    auto checked = Updater::create(with_two)->check();
    ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error());
    EXPECT_EQ((*checked)->version(), "2.7.0");
}

TEST_F(UpdaterCheckTest, SetUpRefusesSettingsThatCannotWork)
{
    // Each copy breaks one setting and keeps the rest valid, so a refusal has one possible cause.
    // The last line shows that the unbroken settings pass.
    auto no_endpoint = settings();
    no_endpoint.endpoints.clear();
    auto no_key = settings();
    no_key.pubkey.clear();
    auto bad_key = settings();
    // This is proper base64 of two lines, so decoding succeeds and the refusal has to come from
    // the second line not being a key.
    bad_key.pubkey = fixtures::base64("untrusted comment: x\nnot a key\n");
    auto bad_version = settings();
    bad_version.current_version = "2.6";
    for (auto const* broken : { &no_endpoint, &no_key, &bad_key, &bad_version })
        EXPECT_FALSE(Updater::create(*broken));
    EXPECT_TRUE(Updater::create(settings()));
}

// A server that takes the request and then says nothing must not hold the check for ever.
TEST_F(UpdaterCheckTest, GivesUpOnAServerThatStalls)
{
    fixtures::HttpTestServer::Route stall;
    stall.stall = true;
    // Only the answer to the check stalls.
    serve(stall);
    auto quick = settings();
    // A transfer that stays below the low speed limit for this long is given up, so one second
    // keeps the test short.
    quick.low_speed_time = std::chrono::seconds(1);
    auto started = std::chrono::steady_clock::now();
    auto checked = Updater::create(quick)->check();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("could not be reached"), std::string::npos) << checked.error();
    EXPECT_LT(took, std::chrono::seconds(30)); // a loose bound; without the limit the check never ends
}

// A server that dribbles its answer keeps the transfer alive; the check as a whole still has a deadline.
TEST_F(UpdaterCheckTest, GivesUpWhenTheWholeCheckTakesTooLong)
{
    // The body is valid JSON of 10002 bytes, but the server holds back after 100, so the answer is
    // not complete when the deadline passes.
    fixtures::HttpTestServer::Route dribble = answer(200, "OK", std::string(10'000, ' ') + "{}");
    dribble.stall_after = 100;
    serve(dribble);
    auto quick = settings();
    // No speed is below zero bytes per second, so the low speed rule can never apply.
    quick.low_speed_limit = 0; // only the check's own deadline can end it
    quick.check_time_limit = std::chrono::seconds(1);
    auto checked = Updater::create(quick)->check();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("could not be reached"), std::string::npos) << checked.error();
    // The test shortened the time limit in its own copy, so the defaults are checked on fresh
    // settings. The size is the 1048576 bytes that the error for an overlong body names.
    EXPECT_EQ(tovrek::framework::UpdaterSettings().check_time_limit, std::chrono::minutes(2));
    EXPECT_EQ(tovrek::framework::UpdaterSettings().max_manifest_size, 1024u * 1024u);
}

TEST(UpdaterSettings, ComeFromTheConfiguration)
{
    tovrek::framework::Config config;
    config.product_name = "Tovrek";
    config.version = "2.6.0";
    config.updater.endpoints = { "https://u/{{target}}/{{current_version}}" };
    config.updater.pubkey = "cHVia2V5";
    // The configuration names neither target nor architecture, so the values expected below fit a
    // run on 64-bit x86 Linux. The user agent joins product name and version with a slash, and the
    // second argument becomes the bundle directory.
    auto settings = tovrek::framework::updater_settings_from(config, "/opt/Tovrek");
    EXPECT_EQ(settings.endpoints, config.updater.endpoints);
    EXPECT_EQ(settings.pubkey, "cHVia2V5");
    EXPECT_EQ(settings.current_version, "2.6.0");
    EXPECT_EQ(settings.target, "linux");
    EXPECT_EQ(settings.arch, "x86_64");
    EXPECT_EQ(settings.bundle_type, "app");
    EXPECT_EQ(settings.bundle_dir, "/opt/Tovrek");
    EXPECT_EQ(settings.user_agent, "Tovrek/2.6.0");
    // The configuration sets none of these limits, so they are the defaults.
    EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(settings.low_speed_limit, 1024);
    EXPECT_EQ(settings.low_speed_time, std::chrono::seconds(60));
}
