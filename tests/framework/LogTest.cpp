#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "framework/Log.h"

using tovrek::testing::LogCapture;

TEST(Log, LinesHaveTheDateTimeTargetLevelForm)
{
    LogCapture capture;
    tovrek::log::lib().info("engine: {}", "hello");
    tovrek::log::updater().warn("w");
    tovrek::log::links().error("e");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    std::regex form(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([a-z_:]+)\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .*)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, form)) << lines[0];
    EXPECT_EQ(match[1], "tovrek_lib");
    EXPECT_EQ(match[2], "INFO");
    EXPECT_TRUE(lines[0].ends_with("] engine: hello"));
    ASSERT_TRUE(std::regex_match(lines[1], match, form)) << lines[1];
    EXPECT_EQ(match[1], "tovrek_lib::updater");
    EXPECT_EQ(match[2], "WARN");
    ASSERT_TRUE(std::regex_match(lines[2], match, form)) << lines[2];
    EXPECT_EQ(match[1], "tovrek_lib::links");
    EXPECT_EQ(match[2], "ERROR");
}

TEST(Log, DebugRecordsAreDroppedWithoutFormatting)
{
    LogCapture capture;
    tovrek::log::lib().debug("d");
    tovrek::log::updater().debug("update state to the page: {}", "x");
    tovrek::log::links().trace("t");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(tovrek::log::lib().should_log(spdlog::level::debug));
}

TEST(Log, TimesAreUtcWhateverTheTimeZone)
{
    setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: the date differs from UTC for half of every day
    tzset();
    LogCapture capture;
    std::time_t before = std::time(nullptr);
    tovrek::log::lib().info("now");
    std::time_t after = std::time(nullptr);
    auto line = capture.lines().at(0);
    auto stamp = [](std::time_t t) {
        char text[32];
        std::tm utc {};
        gmtime_r(&t, &utc);
        std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &utc);
        return std::string(text);
    };
    EXPECT_TRUE(line.starts_with(stamp(before)) || line.starts_with(stamp(after))) << line;
    unsetenv("TZ");
    tzset();
}
