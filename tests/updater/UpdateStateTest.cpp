/*
 * Drives the updater's page state through push, settle and direct writes to m_updates, then
 * compares the resulting JSON byte for byte. The first three tests follow the path outward, from a
 * push or a settled check to the script handed to the platform and the debug log. The last two set
 * the shared fields themselves and read snapshot() without pushing, so they check only how state
 * becomes JSON.
 */
#include "UpdateFixture.h"

#include "LogCapture.h"
#include "updater/Updates.h"

namespace tovrek::updater::test {
namespace {

std::string const initial = R"({"lastCheck":null,"ready":false,"required":false,"version":null})";

TEST_F(UpdateTest, BeforeAnyCheckEveryPushCarriesTheEmptyState)
{
    // The capture has to exist before the pushes and accept debug level, since the state line is
    // logged at debug.
    testing::LogCapture log(spdlog::level::debug);
    push(m_app);
    push(m_app);
    ASSERT_EQ(m_platform->scripts().size(), 2u);
    EXPECT_EQ(m_platform->scripts()[0], script_head + initial + script_tail);
    EXPECT_EQ(m_platform->scripts()[1], m_platform->scripts()[0]);
    auto lines = log.matching("update state to the page: ");
    ASSERT_EQ(lines.size(), 2u);
    // Only the end of the line is compared, so whatever the log pattern puts before the logger
    // name is free to vary.
    EXPECT_TRUE(lines[0].ends_with("[tovrek_lib::updater][DEBUG] update state to the page: " + initial)) << lines[0];
}

TEST_F(UpdateTest, PushWithoutMainWindowDoesNothing)
{
    testing::LogCapture log(spdlog::level::debug);
    m_platform->remove_window("main");
    push(m_app);
    settle(m_app, Outcome::Current);
    EXPECT_TRUE(m_platform->scripts().empty());
    // At debug level an empty log means that not even the state line is written when there is no
    // window to receive it.
    EXPECT_TRUE(log.lines().empty());
    // The settled result is kept all the same, for the next page that loads.
    EXPECT_EQ(m_updates->snapshot()["lastCheck"]["outcome"], "current");
}

TEST_F(UpdateTest, SettleStampsWallClockMillisecondsAndPushes)
{
    auto before = wall_clock_ms();
    settle(m_app, Outcome::Unreachable);
    auto after = wall_clock_ms();

    auto texts = pushed();
    ASSERT_EQ(texts.size(), 1u);
    auto at = at_of(texts[0]);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    // Thirteen digits tell milliseconds from seconds: a present-day time such as 1767225600123 has
    // 13, while the same time in seconds, 1767225600, has 10.
    EXPECT_EQ(std::to_string(at).size(), 13u);
    EXPECT_EQ(texts[0], state_text(at, "unreachable", R"("ready":false,"required":false,"version":null)"));

    // A page load later sees the same result with the same time, without a new check.
    push(m_app);
    EXPECT_EQ(pushed().at(1), texts[0]);
}

TEST_F(UpdateTest, SnapshotShowsPendingVersionAndRequired)
{
    m_updates->required = true;
    {
        // The inner block drops the lock before snapshot() is called, so a snapshot that takes
        // this mutex cannot block on its own thread.
        std::lock_guard lock(m_updates->pending_mutex);
        m_updates->pending.emplace(Pending { framework::Update(settings(), "2.7.0-rc.1+build.5", nlohmann::json::object(),
                                                 "http://127.0.0.1:1/x", "sig", "linux-x86_64"),
            "2.7.0-rc.1+build.5", "/nowhere/.Tovrek.ready" });
    }
    {
        std::lock_guard lock(m_updates->last_mutex);
        // Only the low 64 bits of the stamp reach the page.
        m_updates->last.emplace(Outcome::Ready, (static_cast<unsigned __int128>(1) << 64) + 1767225600123u);
    }
    EXPECT_EQ(m_updates->snapshot().dump(),
        R"({"lastCheck":{"at":1767225600123,"outcome":"ready"},"ready":true,"required":true,"version":"2.7.0-rc.1+build.5"})");
}

// The members added to the page's state come only when they apply, in byte order with the others.
TEST_F(UpdateTest, SnapshotSaysWhenAnUpdateWasUndoneAndWhileOneInstalls)
{
    m_updates->undone = "2.7.0";
    EXPECT_EQ(m_updates->snapshot().dump(), R"({"lastCheck":null,"ready":false,"required":false,"undone":"2.7.0","version":null})");
    {
        std::lock_guard lock(m_updates->pending_mutex);
        m_updates->installing_version = "2.8.0";
    }
    // "installing" sorts ahead of "lastCheck", and "undone" falls between "required" and
    // "version"; setting the version being installed leaves the undone one in place.
    EXPECT_EQ(m_updates->snapshot().dump(),
        R"({"installing":"2.8.0","lastCheck":null,"ready":false,"required":false,"undone":"2.7.0","version":null})");
}

}
}
