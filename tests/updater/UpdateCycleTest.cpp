#include "UpdateFixture.h"

#include "LogCapture.h"
#include "RerunInNamespaces.h"
#include "Unwritable.h"
#include "updater/UpdateCommands.h"
#include "updater/UpdateCycle.h"

namespace tovrek::updater::test {
namespace {

TEST_F(UpdateTest, NoNewerReleaseSettlesCurrentAndDropsRequired)
{
    publish("2.7.0");
    offer("2.7.0", {}, { { "minimum_version", "2.7.0" } });
    check_once(m_app);
    EXPECT_TRUE(m_updates->required);

    offer_nothing();
    check_once(m_app);
    auto texts = pushed();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[2], state_text(at_of(texts[2]), "current", R"("ready":true,"required":false,"version":"2.7.0")"));
    EXPECT_FALSE(m_updates->checking);
    EXPECT_EQ(requests_for(update_path), 2u);
}

// A release rolled back here and offered again is nothing to install, not a server that cannot be reached: the check
// ends "current" without fetching it (a required one included), and says why once a run.
TEST_F(UpdateTest, ARejectedReleaseOfferedAgainEndsCurrentAndIsToldOnce)
{
    publish("2.7.0");
    offer("2.7.0", {}, { { "minimum_version", "2.7.0" } });
    testing::write_tree_file(m_scratch / ".Tovrek.rejected", "2.7.0\n");
    testing::LogCapture log;
    check_once(m_app);
    check_once(m_app);
    auto texts = pushed();
    ASSERT_EQ(texts.size(), 2u);
    for (auto const& text : texts)
        EXPECT_EQ(text, state_text(at_of(text), "current", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.matching("[tovrek_lib::updater][INFO] update 2.7.0 is offered again; it was rolled back here, so it "
        "is not installed").size(), 1u);
    EXPECT_EQ(requests_for(release_path("2.7.0")), 0u);

    // A newer release than the rejected one is taken as usual.
    publish("2.8.0");
    offer("2.8.0");
    check_once(m_app);
    EXPECT_EQ(pending_version(), "2.8.0");
}

TEST_F(UpdateTest, ChecksDownloadOnceReplaceAndKeepTheOlderOnFailure)
{
    testing::LogCapture log(spdlog::level::debug);
    auto archive_270 = publish("2.7.0");
    offer("2.7.0");

    // A newer release: downloading, then ready with the verified archive pending.
    check_once(m_app);
    auto texts = pushed();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], state_text(at_of(texts[0]), "downloading", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(texts[1], state_text(at_of(texts[1]), "ready", R"("ready":true,"required":false,"version":"2.7.0")"));
    EXPECT_LE(at_of(texts[0]), at_of(texts[1]));
    EXPECT_EQ(log.matching("[tovrek_lib::updater][INFO] update 2.7.0 downloaded and verified, waiting for a restart").size(), 1u);
    {
        std::lock_guard lock(m_updates->pending_mutex);
        ASSERT_TRUE(m_updates->pending);
        EXPECT_EQ(testing::read_text(m_updates->pending->archive), std::string(archive_270.begin(), archive_270.end()));
    }

    // The same release again: ready at once, not fetched a second time.
    check_once(m_app);
    texts = pushed();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[2], state_text(at_of(texts[2]), "ready", R"("ready":true,"required":false,"version":"2.7.0")"));
    EXPECT_EQ(requests_for(release_path("2.7.0")), 1u);

    // A newer one replaces it.
    auto archive_280 = publish("2.8.0");
    offer("2.8.0");
    check_once(m_app);
    texts = pushed();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[3], state_text(at_of(texts[3]), "downloading", R"("ready":true,"required":false,"version":"2.7.0")"));
    EXPECT_EQ(texts[4], state_text(at_of(texts[4]), "ready", R"("ready":true,"required":false,"version":"2.8.0")"));

    // One whose download fails leaves 2.8.0 ready, says "unreachable", and warns why.
    publish("2.9.0");
    offer("2.9.0");
    testing::HttpTestServer::Route gone;
    gone.status = 404;
    gone.reason = "Not Found";
    m_server.route(release_path("2.9.0"), gone);
    check_once(m_app);
    texts = pushed();
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[5], state_text(at_of(texts[5]), "downloading", R"("ready":true,"required":false,"version":"2.8.0")"));
    EXPECT_EQ(texts[6], state_text(at_of(texts[6]), "unreachable", R"("ready":true,"required":false,"version":"2.8.0")"));
    EXPECT_EQ(log.matching("[tovrek_lib::updater][WARN] update download did not complete: Download request failed "
                           "with status: 404 Not Found").size(), 1u);
    {
        std::lock_guard lock(m_updates->pending_mutex);
        ASSERT_TRUE(m_updates->pending);
        EXPECT_EQ(m_updates->pending->version, "2.8.0");
        EXPECT_EQ(testing::read_text(m_updates->pending->archive), std::string(archive_280.begin(), archive_280.end()));
    }
    EXPECT_FALSE(m_updates->checking);
}

TEST_F(UpdateTest, FailuresSettleUnreachableAndWarnWithTheirCause)
{
    testing::LogCapture log(spdlog::level::debug);
    m_updates->required = true;

    // The facility cannot be set up.
    change_settings([](auto& settings) { settings.pubkey.clear(); });
    check_once(m_app);
    auto texts = pushed();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], state_text(at_of(texts[0]), "unreachable", R"("ready":false,"required":false,"version":null)"));
    ASSERT_EQ(log.matching("updater unavailable: ").size(), 1u);
    EXPECT_TRUE(log.matching("updater unavailable: ")[0].ends_with(
        "[tovrek_lib::updater][WARN] updater unavailable: " + framework::Updater::create(settings()).error()));

    // The server fails the check.
    change_settings([&](auto& settings) { settings.pubkey = m_keys.public_key_base64(); });
    testing::HttpTestServer::Route broken;
    broken.status = 500;
    broken.reason = "Internal Server Error";
    offer_nothing(); // a good statement, then a failing check
    m_server.route(update_path, broken);
    m_updates->required = true;
    check_once(m_app);
    texts = pushed();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], state_text(at_of(texts[1]), "unreachable", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(log.matching("[tovrek_lib::updater][WARN] update check did not complete: the update server answered "
                           "with status 500 Internal Server Error").size(), 1u);

    // A release signed by someone else: downloaded, refused, nothing kept.
    testing::MinisignKeyPair stranger(m_scratch.path(), "stranger");
    auto bytes = release_archive("2.7.0");
    auto file = m_scratch / "foreign.tar.gz";
    testing::write_bytes(file, bytes.data(), bytes.size());
    testing::HttpTestServer::Route foreign;
    foreign.body.assign(bytes.begin(), bytes.end());
    m_server.route(release_path("2.7.0"), foreign);
    m_signatures["2.7.0"] = testing::base64(stranger.sign(file));
    offer("2.7.0");
    check_once(m_app);
    texts = pushed();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[3], state_text(at_of(texts[3]), "unreachable", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(log.matching("[tovrek_lib::updater][WARN] update download did not complete: the release was signed "
                           "with another key").size(), 1u);
    EXPECT_FALSE(pending_version());

    // The same failure again is not told again.
    testing::LogCapture quiet;
    check_once(m_app);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(UpdateTest, MinimumVersionDecidesRequired)
{
    publish("2.7.0");
    struct Case {
        nlohmann::json minimum; // null: the member is absent
        bool required;
    };
    std::vector<Case> const cases = {
        { "3.0.0", true },
        { "v3.0.0", false }, // no "v" is stripped here
        { "3.0.0", true },
        { "3.0", false },    // not a semantic version
        { "2.6.0", false },  // not below it
        { "2.6.1-beta", true },
        { 3, false },        // not a string
        { nullptr, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.minimum.dump());
        m_updates->required = !test.required; // every check writes it
        nlohmann::json extra = nlohmann::json::object();
        if (!test.minimum.is_null())
            extra["minimum_version"] = test.minimum;
        offer("v2.7.0", {}, extra);
        check_once(m_app);
        EXPECT_EQ(m_updates->required.load(), test.required);
        auto state = nlohmann::json::parse(pushed().back());
        EXPECT_EQ(state["required"], test.required);
        EXPECT_EQ(state["version"], "2.7.0"); // "v2.7.0" in the manifest
    }
    EXPECT_EQ(requests_for(release_path("2.7.0")), 1u);
}

// Only the signed statement decides `required`: a manifest's minimum_version is not believed, even when its release
// is signed as it should be.
TEST_F(UpdateTest, RequiredOnlyFromTheStatement)
{
    publish("2.7.0");
    m_updates->required = true;
    offer("2.7.0", { { "minimum_version", "3.0.0" } });
    check_once(m_app);
    EXPECT_FALSE(m_updates->required);
    EXPECT_EQ(nlohmann::json::parse(pushed().back())["required"], false);

    offer("2.7.0", {}, { { "minimum_version", "3.0.0" } });
    check_once(m_app);
    EXPECT_TRUE(m_updates->required);
    EXPECT_EQ(nlohmann::json::parse(pushed().back())["required"], true);
}

// A refused statement is one WARN line that says why, the page sees "unreachable", and nothing is fetched.
TEST_F(UpdateTest, ARefusedStatementWarnsAndFetchesNothing)
{
    testing::LogCapture log(spdlog::level::debug);
    publish("2.7.0");
    offer("2.7.0", {}, { { "expires", testing::utc_text(std::chrono::system_clock::now() - 73h) } });
    check_once(m_app);
    auto texts = pushed();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], state_text(at_of(texts[0]), "unreachable", R"("ready":false,"required":false,"version":null)"));
    auto warned = log.matching("[tovrek_lib::updater][WARN] update check did not complete: update information expired 3 days ago (");
    ASSERT_EQ(warned.size(), 1u) << log.lines().size() << " lines logged";
    EXPECT_TRUE(warned[0].ends_with("); updates wait for fresh information")) << warned[0];
    EXPECT_EQ(requests_for(release_path("2.7.0")), 0u);
}

// A halt after the release was downloaded drops the waiting download, and the page sees no update ready.
TEST_F(UpdateTest, AHaltDropsTheWaitingRelease)
{
    publish("2.7.0");
    offer("2.7.0");
    check_once(m_app);
    ASSERT_EQ(pending_version(), "2.7.0");
    ASSERT_TRUE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/ready"));

    offer("2.7.0", {}, { { "rollout", { { "halted", true } } } });
    check_once(m_app);
    EXPECT_FALSE(pending_version());
    EXPECT_FALSE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/ready"));
    auto texts = pushed();
    EXPECT_EQ(texts.back(), state_text(at_of(texts.back()), "current", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(requests_for(release_path("2.7.0")), 1u);
}

TEST_F(UpdateTest, ASecondCheckWhileOneRunsDoesNothing)
{
    publish("2.7.0");
    offer("2.7.0");
    testing::HttpTestServer::Route stalled;
    stalled.stall = true; // takes the request, never answers
    m_server.route(release_path("2.7.0"), stalled);
    change_settings([](auto& settings) {
        settings.low_speed_limit = 1024;
        settings.low_speed_time = 1s;
    });

    testing::LogCapture log(spdlog::level::debug);
    tovrek_check_update(m_app);
    // It returned before its check could end: the download stalls for a second at least.
    EXPECT_LT(m_platform->scripts().size(), 2u);
    ASSERT_TRUE(wait_for_pushes(1));
    ASSERT_EQ(pushed().size(), 1u);
    EXPECT_TRUE(m_updates->checking);

    auto checks_before = requests_for(update_path);
    auto lines_before = log.lines().size();
    check_once(m_app);
    tovrek_check_update(m_app);

    // Only the running check's results arrive: "unreachable" once the stalled download gives up.
    ASSERT_TRUE(wait_for_pushes(2));
    ASSERT_TRUE(eventually([&] { return !m_updates->checking; }));
    auto texts = pushed();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], state_text(at_of(texts[1]), "unreachable", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(requests_for(update_path), checks_before);
    EXPECT_EQ(log.matching("update download did not complete: ").size(), 1u);
    EXPECT_EQ(log.lines().size(), lines_before + 2); // the download failure and the final push

    // The stall did not leave the flag set: the next check runs.
    offer_nothing();
    check_once(m_app);
    EXPECT_EQ(pushed().size(), 3u);
}

// A server that takes the check and never answers: the check gives up, says why once, and says it again only after
// a check in between went well.
TEST_F(UpdateTest, AStalledCheckIsToldOncePerChangeOfOutcome)
{
    testing::HttpTestServer::Route stalled;
    stalled.stall = true;
    offer_nothing(); // a good statement, then a check that stalls
    m_server.route(update_path, stalled);
    change_settings([](auto& settings) {
        settings.low_speed_limit = 1024;
        settings.low_speed_time = 1s;
    });
    std::string const warning = "[tovrek_lib::updater][WARN] update check did not complete: the update server could "
                                "not be reached: Timeout was reached (Operation too slow.";

    testing::LogCapture log;
    for (int repeat = 0; repeat < 2; ++repeat) {
        check_once(m_app);
        EXPECT_EQ(nlohmann::json::parse(pushed().back())["lastCheck"]["outcome"], "unreachable");
    }
    EXPECT_EQ(log.matching(warning).size(), 1u) << ::testing::PrintToString(log.lines());

    offer_nothing();
    check_once(m_app);
    EXPECT_EQ(nlohmann::json::parse(pushed().back())["lastCheck"]["outcome"], "current");
    m_server.route(update_path, stalled);
    check_once(m_app);
    EXPECT_EQ(log.matching(warning).size(), 2u);
    EXPECT_EQ(log.lines().size(), 2u) << ::testing::PrintToString(log.lines());
}

// A release sent at about 2 KiB/s, above the stall limit but far below the download floor: the download ends
// "unreachable" after one window instead of holding the check, the older pending update stays, and the next check
// fetches the release afresh.
TEST_F(UpdateTest, ATrickleEndsAndTheNextCheckFetchesAgain)
{
    testing::LogCapture log;
    publish("2.7.0");
    offer("2.7.0");
    check_once(m_app);
    ASSERT_EQ(pending_version(), "2.7.0");

    publish("2.8.0");
    testing::HttpTestServer::Route trickle;
    trickle.body.assign(256 * 1024, 'x'); // would take two minutes to arrive
    trickle.trickle_bytes = 100;
    trickle.trickle_every = 50ms;
    m_server.route(release_path("2.8.0"), trickle);
    offer("2.8.0");
    change_settings([](auto& settings) { settings.download_rate_window = 500ms; });
    check_once(m_app);

    auto texts = pushed();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[3], state_text(at_of(texts[3]), "unreachable", R"("ready":true,"required":false,"version":"2.7.0")"));
    EXPECT_EQ(log.matching("[tovrek_lib::updater][WARN] update download did not complete: the release arrived at "
                           "less than 16 KiB/s on average over 500 ms").size(), 1u);
    EXPECT_FALSE(m_updates->checking);

    publish("2.8.0");
    offer("2.8.0");
    check_once(m_app);
    EXPECT_EQ(pending_version(), "2.8.0");
    EXPECT_EQ(requests_for(release_path("2.8.0")), 2u);
}

// A download that takes a while reports how far it is, a few times a second at most: bytes done of the total,
// growing, ending at the total, with every other member as the "downloading" state has it.
TEST_F(UpdateTest, ProgressReachesThePageWhileItDownloads)
{
    auto archive = publish("2.7.0");
    testing::HttpTestServer::Route slow;
    slow.body.assign(archive.begin(), archive.end());
    slow.trickle_bytes = archive.size() / 20 + 1;
    slow.trickle_every = 50ms; // about a second in all
    m_server.route(release_path("2.7.0"), slow);
    offer("2.7.0");
    auto started = std::chrono::steady_clock::now();
    check_once(m_app);
    auto took = std::chrono::steady_clock::now() - started;

    auto settled = pushed();
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(settled[1])["lastCheck"]["outcome"], "ready");
    auto downloading = nlohmann::json::parse(settled[0]);
    EXPECT_EQ(downloading["lastCheck"]["outcome"], "downloading");

    std::vector<nlohmann::json> reports;
    for (auto const& text : pushed(true))
        if (auto state = nlohmann::json::parse(text); state.contains("progress"))
            reports.push_back(state);
    ASSERT_FALSE(reports.empty());
    EXPECT_LE(reports.size(), static_cast<std::size_t>(took / 250ms) + 2) << "more than four a second";
    std::uint64_t before = 0;
    for (auto report : reports) {
        auto done = report["progress"]["done"].get<std::uint64_t>();
        EXPECT_EQ(report["progress"]["total"], archive.size());
        EXPECT_LE(done, archive.size());
        EXPECT_GE(done, before);
        before = done;
        report.erase("progress");
        EXPECT_EQ(report, downloading);
    }
    EXPECT_EQ(reports.back()["progress"]["done"], archive.size());
}

// A server whose nodes disagree says "nothing newer" between two offers of a release above the running version:
// what arrived of it is kept and continued, and a verified one waits on, in this run and the next. A release the
// running version has reached is removed.
TEST_F(UpdateTest, ANothingNewerAnswerKeepsWhatIsAboveTheRunningVersion)
{
    auto archive = publish("2.7.0");
    testing::HttpTestServer::Route cut;
    cut.body.assign(archive.begin(), archive.end());
    cut.headers = { "ETag: \"a\"" };
    cut.ranges = true;
    cut.drop_after = archive.size() / 2;
    m_server.route(release_path("2.7.0"), cut);
    offer("2.7.0");
    check_once(m_app);
    EXPECT_EQ(fs::file_size(m_scratch / ".Tovrek.release-2.7.0/download"), archive.size() / 2);

    offer_nothing();
    check_once(m_app);
    EXPECT_EQ(fs::file_size(m_scratch / ".Tovrek.release-2.7.0/download"), archive.size() / 2);

    // Offered again: only the rest is fetched.
    cut.drop_after.reset();
    m_server.route(release_path("2.7.0"), cut);
    offer("2.7.0");
    check_once(m_app);
    ASSERT_EQ(pending_version(), "2.7.0");
    auto const requests = m_server.requests();
    ASSERT_EQ(requests.back().target, release_path("2.7.0"));
    ASSERT_TRUE(requests.back().headers.contains("range"));
    EXPECT_EQ(requests.back().headers.at("range"), "bytes=" + std::to_string(archive.size() / 2) + "-");

    // Verified and waiting: kept, in this run and in a later one that was never told of it.
    offer_nothing();
    check_once(m_app);
    EXPECT_TRUE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/ready"));
    {
        std::lock_guard lock(m_updates->pending_mutex);
        m_updates->pending.reset();
    }
    check_once(m_app);
    EXPECT_TRUE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/ready"));
    EXPECT_TRUE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/ready.record"));

    // A release at or below the running version is of no use any more.
    testing::write_tree_file(m_scratch / ".Tovrek.release-2.6.0/download", "an old partial");
    check_once(m_app);
    EXPECT_FALSE(fs::exists(m_scratch / ".Tovrek.release-2.6.0"));
    EXPECT_TRUE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/ready"));
}

TEST_F(UpdateTest, UpdateThreadChecksAfterItsFirstWait)
{
    offer_nothing();
    Schedule schedule;
    schedule.first = 10ms;
    schedule.every = std::chrono::hours(6);
    spawn(m_app, schedule);
    ASSERT_TRUE(wait_for_pushes(1));
    auto texts = pushed();
    EXPECT_EQ(texts[0], state_text(at_of(texts[0]), "current", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(requests_for(update_path), 1u);
}


// A bundle this user cannot replace (unpacked by root under /opt, say): the check runs and still learns whether
// the release is required, but nothing is downloaded, the log says why once, and the restart command explains.
TEST_F(UpdateTest, ABundleThisUserCannotReplaceIsNotUpdated)
{
    testing::LogCapture log;
    publish("2.7.0");
    offer("2.7.0", {}, { { "minimum_version", "2.7.0" } });
    std::string const text = "Tovrek was installed for all users, so it is updated the way it was installed.";

    struct Case {
        char const* name;
        fs::path folder;
        int checks;
    };
    for (auto const& c : { Case { "the bundle's folder", bundle_dir(), 2 }, Case { "the folder above it", m_scratch.path(), 1 } }) {
        SCOPED_TRACE(c.name);
        testing::Unwritable locked(c.folder);
        if (!locked.error().empty()) {
            ASSERT_FALSE(testing::in_namespaces()) << locked.error();
            // Root without the immutable flag: as another user, in a user namespace of its own, permissions hold.
            auto passed = testing::rerun_in_namespaces({ "--user", "--map-user=65534", "--map-group=65534" });
            if (!passed)
                GTEST_SKIP() << locked.error() << "; no user namespace to run as another user either";
            EXPECT_TRUE(*passed) << "as another user in a user namespace";
            return;
        }
        for (int check = 0; check < c.checks; ++check) {
            auto before = pushed().size();
            check_once(m_app);
            auto texts = pushed();
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), state_text(at_of(texts.back()), "current", R"("ready":false,"required":true,"version":null)"));
        }
        EXPECT_EQ(tovrek_restart_to_update(m_app), std::unexpected(text));
        EXPECT_EQ(m_platform->restarts(), 0);
    }
    EXPECT_EQ(requests_for(update_path), 3u);
    EXPECT_EQ(requests_for(release_path("2.7.0")), 0u);
    EXPECT_EQ(log.matching("[tovrek_lib::updater][WARN] update 2.7.0 is not downloaded: " + text).size(), 1u);
    EXPECT_EQ(log.lines().size(), 1u);

    // Writable again, the same release downloads as usual.
    check_once(m_app);
    EXPECT_EQ(pending_version(), "2.7.0");
    EXPECT_EQ(requests_for(release_path("2.7.0")), 1u);
}

}
}
