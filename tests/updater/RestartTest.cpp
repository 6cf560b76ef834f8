#include "UpdateFixture.h"

#include "LogCapture.h"
#include "updater/UpdateCommands.h"
#include "updater/UpdateCycle.h"

namespace tovrek::updater::test {
namespace {

std::string const image_text = "An image is still generating. Restart when it has finished.";
std::string const follow_on_text = "Restart is off while something is generating, or while Tovrek checks an image that "
                                   "just landed. It comes back when that finishes.";

// The version the bundle's description names.
std::string bundle_version(fs::path const& bundle)
{
    return nlohmann::json::parse(testing::read_text(bundle / "lib/tovrek/bundle.json"))["version"];
}

TEST_F(UpdateTest, RestartIsGatedThenInstallsStopsTheEngineAndRestarts)
{
    FixtureEngine engine(m_scratch.path());
    engine.hand_to(*m_sidecar);
    publish("2.7.0");
    offer("2.7.0");
    check_once(m_app);
    ASSERT_EQ(pending_version(), "2.7.0");
    auto pushes = m_platform->scripts().size();

    // Image work wins over follow-on work; both leave the pending update where it was.
    engine.set_jobs(1, 1);
    EXPECT_EQ(tovrek_restart_to_update(m_app), std::unexpected(image_text));
    engine.set_jobs(0, 2);
    EXPECT_EQ(tovrek_restart_to_update(m_app), std::unexpected(follow_on_text));
    EXPECT_EQ(pending_version(), "2.7.0");

    // An install that fails returns the facility's own text and puts the update back; the page learns that the
    // install began and, after it failed, that the update is ready again. The engine keeps running and a second
    // request tries again.
    engine.set_jobs(0, 0);
    fs::path archive;
    {
        std::lock_guard lock(m_updates->pending_mutex);
        archive = m_updates->pending->archive;
    }
    EXPECT_EQ(archive, m_scratch / ".Tovrek.release-2.7.0/ready");
    auto good = testing::read_text(archive);
    fs::resize_file(archive, good.size() / 2); // a cut-off archive
    auto facility_text = [&] {
        std::lock_guard lock(m_updates->pending_mutex);
        return m_updates->pending->update.install(m_updates->pending->archive).error();
    }();
    testing::LogCapture log;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(tovrek_restart_to_update(m_app), std::unexpected(facility_text));
        EXPECT_EQ(pending_version(), "2.7.0");
    }
    // Each request is the user's own, so each failure is logged.
    EXPECT_EQ(log.matching("[tovrek_lib::updater][WARN] update 2.7.0 could not be installed: " + facility_text).size(), 2u);
    EXPECT_EQ(bundle_version(bundle_dir()), "2.6.0");
    EXPECT_TRUE(engine.exists());
    EXPECT_EQ(m_platform->restarts(), 0);
    auto scripts = m_platform->scripts();
    ASSERT_EQ(scripts.size(), pushes + 4);
    for (std::size_t attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_NE(scripts[pushes + 2 * attempt].find(R"("installing":"2.7.0","lastCheck":)"), std::string::npos)
            << scripts[pushes + 2 * attempt];
        EXPECT_NE(scripts[pushes + 2 * attempt].find(R"("ready":false,"required":false,"version":null})"),
            std::string::npos) << scripts[pushes + 2 * attempt];
        EXPECT_EQ(scripts[pushes + 2 * attempt + 1].find("installing"), std::string::npos);
        EXPECT_NE(scripts[pushes + 2 * attempt + 1].find(R"("ready":true,"required":false,"version":"2.7.0"})"),
            std::string::npos) << scripts[pushes + 2 * attempt + 1];
    }

    // With the whole archive: installed, engine stopped, restart requested.
    EXPECT_TRUE(fs::exists(archive)) << "a failed install keeps the release";
    testing::write_bytes(archive, good.data(), good.size());
    EXPECT_TRUE(tovrek_restart_to_update(m_app).has_value());
    EXPECT_FALSE(fs::exists(archive)) << "an installed release is removed";
    EXPECT_FALSE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/ready.record"));
    EXPECT_EQ(log.matching("[tovrek_lib::updater][INFO] update 2.7.0 installed in place of 2.6.0, restarting into it").size(), 1u);
    EXPECT_EQ(bundle_version(bundle_dir()), "2.7.0");
    EXPECT_FALSE(engine.exists()); // stopped and reaped
    EXPECT_EQ(engine.signals(), std::vector<std::string> { "SIGTERM" });
    EXPECT_EQ(m_platform->restarts(), 1);
    EXPECT_NE(m_platform->scripts().back().find(R"("installing":"2.7.0")"), std::string::npos)
        << "the page learns that the install began, and nothing after it";
}

TEST_F(UpdateTest, RestartWithNothingPending)
{
    // Never launched: no port, nothing asked.
    EXPECT_EQ(tovrek_restart_to_update(m_app), std::unexpected(std::string("No update is ready.")));

    // An idle engine keeps running.
    FixtureEngine engine(m_scratch.path());
    engine.hand_to(*m_sidecar);
    EXPECT_EQ(tovrek_restart_to_update(m_app), std::unexpected(std::string("No update is ready.")));
    EXPECT_TRUE(engine.exists());
    EXPECT_EQ(m_platform->restarts(), 0);

    // The gate still comes first.
    engine.set_jobs(3, 0);
    EXPECT_EQ(tovrek_restart_to_update(m_app), std::unexpected(image_text));

    // In a folder that is not the bundle's own, nothing could ever be installed: the page learns why.
    engine.set_jobs(0, 0);
    testing::write_tree_file(bundle_dir() / "share/other/file", "another program's");
    auto refused = tovrek_restart_to_update(m_app);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Tovrek cannot update itself where it is installed"), std::string::npos) << refused.error();
}

TEST_F(UpdateTest, RestartBeforeTheEngineWasLaunchedInstallsAtOnce)
{
    publish("2.7.0");
    offer("2.7.0");
    check_once(m_app);
    ASSERT_EQ(pending_version(), "2.7.0");

    EXPECT_TRUE(tovrek_restart_to_update(m_app).has_value());
    EXPECT_EQ(bundle_version(bundle_dir()), "2.7.0");
    EXPECT_EQ(m_platform->restarts(), 1);
    EXPECT_FALSE(pending_version());
}

TEST_F(UpdateTest, PageCheckRunsInTheBackground)
{
    publish("2.7.0");
    offer("2.7.0");
    tovrek_check_update(m_app);
    ASSERT_TRUE(wait_for_pushes(2));
    auto texts = pushed();
    EXPECT_EQ(texts[1], state_text(at_of(texts[1]), "ready", R"("ready":true,"required":false,"version":"2.7.0")"));
    EXPECT_TRUE(eventually([&] { return !m_updates->checking; }));
}

}
}
