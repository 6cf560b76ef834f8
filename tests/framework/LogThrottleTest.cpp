#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScratchDir.h"
#include "framework/Log.h"
#include "framework/LogThrottle.h"

using namespace std::chrono_literals;
using tovrek::framework::LogThrottle;
using tovrek::testing::LogCapture;

namespace {

struct Clock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point {} + 1h;
    LogThrottle::Clock reader()
    {
        return [this] { return now; };
    }
};

void refuse(LogThrottle& throttle, std::string const& kind)
{
    throttle.write(tovrek::log::framework(), spdlog::level::warn, kind, "refused: " + kind);
}

}

TEST(LogThrottle, EachKindHasItsOwnQuietPeriodAndCountsWhatItLeftOut)
{
    LogCapture log;
    Clock clock;
    LogThrottle throttle("refused", clock.reader());
    for (int i = 0; i < 20; ++i)
        refuse(throttle, "frame");
    refuse(throttle, "mailto"); // within the same moment, another kind: it has its line
    clock.now += LogThrottle::quiet_period - 1s;
    refuse(throttle, "frame");
    clock.now += 1s;
    refuse(throttle, "frame");
    refuse(throttle, "mailto");

    EXPECT_EQ(log.lines().size(), 4u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.matching("] refused: frame").size(), 2u);
    EXPECT_EQ(log.matching("] refused: frame (20 more refused before, not logged)").size(), 1u);
    EXPECT_EQ(log.matching("] refused: mailto").size(), 2u);
    EXPECT_EQ(log.matching("more refused before").size(), 1u) << "the mailto lines had nothing left out";
}

// Kinds a page can make up without end (an origin each) do not get a line each for ever: past the budget, lines are
// only counted, with a summary at most hourly.
TEST(LogThrottle, PastItsBudgetAThrottleOnlyCountsAndSummarises)
{
    LogCapture log;
    Clock clock;
    LogThrottle throttle("refused", clock.reader());
    for (std::size_t i = 0; i < LogThrottle::budget; ++i)
        refuse(throttle, "origin " + std::to_string(i));
    ASSERT_EQ(log.lines().size(), LogThrottle::budget);

    for (int i = 0; i < 1000; ++i) {
        refuse(throttle, "fresh origin " + std::to_string(i));
        clock.now += 1s;
    }
    auto summaries = log.matching("more lines like these were only counted, not logged: the log keeps 500 of them in a run");
    ASSERT_EQ(summaries.size(), 1u) << "the first summary at once, the next an hour later";
    EXPECT_NE(summaries[0].find("] 1 more lines"), std::string::npos) << summaries[0];
    clock.now += LogThrottle::summary_period;
    refuse(throttle, "one more origin");
    auto later = log.matching("more lines like these");
    ASSERT_EQ(later.size(), 2u);
    EXPECT_NE(later[1].find("] 1000 more lines"), std::string::npos) << later[1];
    EXPECT_EQ(log.lines().size(), LogThrottle::budget + 2);
}

// A page that has its calls refused a quarter of a million times, each from a fresh origin and spread out so that no
// quiet period holds them back, cannot rotate the run's first line out of the log files.
TEST(LogThrottle, AFloodOfRefusalsKeepsTheRunsFirstLineInTheLogFiles)
{
    tovrek::testing::ScratchDir scratch("tovrek-log-throttle");
    auto file = scratch / "tovrek.log";
    ASSERT_TRUE(tovrek::log::init_with_file(std::make_shared<LogCapture::Sink>(), file));
    tovrek::log::lib().info("Tovrek 1.2.3 starts: the run's first line");

    Clock clock;
    LogThrottle throttle("refused", clock.reader());
    for (int call = 0; call < 250'000; ++call) {
        throttle.write(tovrek::log::framework(), spdlog::level::warn, "command from https://" + std::to_string(call)
                + ".example.com", "a page call was refused: command from https://" + std::to_string(call)
                + ".example.com in window main " + std::string(200, 'x'));
        clock.now += LogThrottle::quiet_period;
    }
    tovrek::log::flush();

    bool found = false;
    for (auto name : { "tovrek.log", "tovrek.1.log", "tovrek.2.log", "tovrek.3.log" }) {
        std::ifstream in(scratch / name);
        for (std::string line; std::getline(in, line);)
            found = found || line.ends_with("Tovrek 1.2.3 starts: the run's first line");
    }
    EXPECT_TRUE(found) << "the first line was rotated away";
    tovrek::log::init_with_sink(std::make_shared<LogCapture::Sink>());
}
