#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScratchDir.h"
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
    // spdlog checks the level before it formats, so a false here means the arguments above were
    // never turned into text.
    EXPECT_FALSE(tovrek::log::lib().should_log(spdlog::level::debug));
}

TEST(Log, TimesAreUtcWhateverTheTimeZone)
{
    setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: the date differs from UTC for half of every day
    // Makes the C library read TZ again, so the new zone is in effect before the line is stamped.
    tzset();
    LogCapture capture;
    // The clock may tick during the call: with 12:00:59 before and 12:01:00 after, either stamp is
    // right.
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

namespace {

// A file that cannot be opened gives an empty list, so callers check for that before they use
// front() or back().
std::vector<std::string> file_lines(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}

// The log file gets the very lines standard output gets, and rotates by size: the newest lines in tovrek.log, the
// ones before in tovrek.1.log and so on, never more files than the limit keeps.
TEST(Log, TheFileGetsTheSameLinesAndRotatesWithinItsLimits)
{
    tovrek::testing::ScratchDir scratch("tovrek-log");
    auto file = scratch / "tovrek.log";
    auto main = std::make_shared<LogCapture::Sink>();
    ASSERT_TRUE(tovrek::log::init_with_file(main, file, { .max_size = 4096, .max_files = 2 }));
    EXPECT_EQ(tovrek::log::file(), file);

    tovrek::log::lib().info("first");
    tovrek::log::updater().warn("second");
    tovrek::log::lib().debug("never written");
    EXPECT_EQ(file_lines(file), main->lines());

    for (int line = 0; line < 1000; ++line)
        tovrek::log::lib().info("line {:04}", line);
    EXPECT_TRUE(std::filesystem::exists(scratch / "tovrek.1.log"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "tovrek.2.log"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "tovrek.3.log"));
    for (auto name : { "tovrek.log", "tovrek.1.log", "tovrek.2.log" }) {
        EXPECT_LE(std::filesystem::file_size(scratch / name), 4096u) << name;
        // The log names paths and what the engine printed: the user's alone, the files a rotation started too.
        EXPECT_EQ(std::filesystem::status(scratch / name).permissions(), std::filesystem::perms::owner_read
                | std::filesystem::perms::owner_write) << name;
    }
    auto newest = file_lines(file);
    ASSERT_FALSE(newest.empty());
    EXPECT_TRUE(newest.back().ends_with("] line 0999")) << newest.back();
    // Nothing lost at a rotation: the older file ends with the line just before the newer one's first.
    auto older = file_lines(scratch / "tovrek.1.log");
    ASSERT_FALSE(older.empty());
    auto number = [](std::string const& line) { return std::stoi(line.substr(line.size() - 4)); };
    EXPECT_EQ(number(older.back()) + 1, number(newest.front()));
    tovrek::log::init_with_sink(std::make_shared<LogCapture::Sink>());
    EXPECT_FALSE(tovrek::log::file());
}

// A log file that cannot be opened leaves the log on its main destination, and says why.
TEST(Log, AFileThatCannotBeOpenedLeavesTheMainDestination)
{
    tovrek::testing::ScratchDir scratch("tovrek-log");
    auto main = std::make_shared<LogCapture::Sink>();
    // A regular file stands where the path needs a folder, so opening fails whatever rights the
    // test runs with.
    std::ofstream(scratch / "not-a-folder") << "a file";
    auto opened = tovrek::log::init_with_file(main, scratch / "not-a-folder/tovrek.log");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(tovrek::log::file());
    tovrek::log::lib().info("still here");
    // Exactly one line: the failed opening is reported through the result, not written to the log.
    ASSERT_EQ(main->lines().size(), 1u);
    EXPECT_TRUE(main->lines()[0].ends_with("] still here"));
    tovrek::log::init_with_sink(std::make_shared<LogCapture::Sink>());
}
