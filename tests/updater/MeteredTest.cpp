#include "UpdateFixture.h"

#include "LogCapture.h"
#include "updater/MeteredWait.h"
#include "updater/UpdateCommands.h"
#include "updater/UpdateCycle.h"

namespace tovrek::updater::test {
namespace {

std::string const waits_line = "[tovrek_lib::updater][INFO] update 2.7.0 is not downloaded while the connection is "
                               "metered; it is once the connection is not, or when the page asks for it";

// On a metered connection the periodic check still asks and tells the page what waits, once in the log however
// often it checks; the check the page asks for downloads it.
TEST_F(UpdateTest, AMeteredConnectionDownloadsOnlyWhatThePageAsksFor)
{
    testing::LogCapture log;
    publish("2.7.0");
    offer("2.7.0");
    m_platform->network_value->set_metered(true);
    check_once(m_app);
    check_once(m_app);

    EXPECT_EQ(requests_for(update_path), 2u);
    EXPECT_EQ(requests_for(release_path("2.7.0")), 0u);
    EXPECT_EQ(pending_version(), std::nullopt);
    auto texts = pushed();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], state_text(at_of(texts[1]), "current",
        R"("ready":false,"required":false,"version":null,"waiting":{"reason":"metered","version":"2.7.0"})"));
    EXPECT_EQ(log.matching(waits_line).size(), 1u);

    tovrek_check_update(m_app);
    ASSERT_TRUE(eventually([&] { return pending_version() == "2.7.0" && !m_updates->checking; }, 20s));
    EXPECT_EQ(requests_for(release_path("2.7.0")), 1u);
    texts = pushed();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], state_text(at_of(texts[2]), "downloading", R"("ready":false,"required":false,"version":null)"));
    EXPECT_EQ(texts[3], state_text(at_of(texts[3]), "ready", R"("ready":true,"required":false,"version":"2.7.0")"));
    EXPECT_EQ(log.matching(waits_line).size(), 1u);
}

// The page's request holds for the release it found: a later periodic check on a metered connection downloads a
// newer one no more than it would have, but the one asked for is continued.
TEST_F(UpdateTest, TheReleaseThePageAskedForIsNotHeldBack)
{
    publish("2.7.0");
    offer("2.7.0");
    m_platform->network_value->set_metered(true);
    m_updates->page_asked = true; // as the page command sets it
    auto pause = metered_pause(m_app, "2.7.0", m_updates->page_asked.exchange(false));
    EXPECT_FALSE(pause());
    EXPECT_FALSE(metered_pause(m_app, "2.7.0", false)());
    EXPECT_TRUE(metered_pause(m_app, "2.8.0", false)());
    m_platform->network_value->set_metered(false);
    EXPECT_FALSE(metered_pause(m_app, "2.8.0", false)());
}

// A download under way stops soon after the connection becomes metered, keeping what arrived; once the
// connection is no longer metered a check runs by itself and asks for the rest with one range request.
TEST_F(UpdateTest, ADownloadThatBecomesMeteredPausesAndResumesWithOneRangeRequest)
{
    testing::LogCapture log;
    // Bytes that verify as the release, taking seconds to arrive: the change comes well before the end.
    std::string bytes(64 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7919 % 251);
    auto file = m_scratch / "Tovrek-2.7.0-linux-x86_64.tar.gz";
    testing::write_bytes(file, bytes.data(), bytes.size());
    m_signatures["2.7.0"] = testing::base64(m_keys.sign(file, testing::release_comment("2.7.0")));
    testing::HttpTestServer::Route slow;
    slow.body = bytes;
    slow.headers = { "Content-Type: application/octet-stream", "ETag: \"release-2.7.0\"" };
    slow.ranges = true;
    slow.trickle_bytes = 512;
    slow.trickle_every = 20ms;
    m_server.route(release_path("2.7.0"), slow);
    offer("2.7.0");
    auto watch = resume_when_unmetered(m_app);

    std::thread periodic([&] { check_once(m_app); });
    auto const partial = bundle_dir().parent_path() / ".Tovrek.release-2.7.0" / "download";
    bool started = eventually([&] {
        std::error_code none;
        auto size = fs::file_size(partial, none);
        return !none && size >= 1024;
    }, 20s);
    m_platform->network_value->set_metered(true);
    periodic.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(pending_version(), std::nullopt);
    auto texts = pushed();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), state_text(at_of(texts.back()), "current",
        R"("ready":false,"required":false,"version":null,"waiting":{"reason":"metered","version":"2.7.0"})"));
    EXPECT_EQ(log.matching(waits_line).size(), 1u);
    auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, bytes.size());

    slow.trickle_bytes = 0; // the rest comes at once
    m_server.route(release_path("2.7.0"), slow);
    m_platform->network_value->set_metered(false);
    ASSERT_TRUE(eventually([&] { return pending_version() == "2.7.0" && !m_updates->checking; }, 20s))
        << ::testing::PrintToString(log.lines());
    std::vector<std::string> ranges;
    for (auto const& request : m_server.requests())
        if (request.target == release_path("2.7.0"))
            ranges.push_back(request.headers.contains("range") ? request.headers.at("range") : "");
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kept) + "-");
}

}
}
