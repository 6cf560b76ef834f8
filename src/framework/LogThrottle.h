#pragma once

// Log lines that a page can cause as often as it likes (refused calls, refused links, print requests) must neither
// flood the log nor rotate the run's first line and the start's failure cause out of it. Each kind of line gets one
// line per quiet period, the next one saying how many were left out meanwhile; and one throttle writes at most
// `budget` lines in a run, after which the lines are only counted and a summary says how many, at most hourly.
// Kinds are the caller's: two kinds never silence each other. One throttle per source of such lines; main thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovrek::framework {

class LogThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds quiet_period { 10 };
    static constexpr std::size_t budget = 500;
    static constexpr std::chrono::hours summary_period { 1 };

    // `what` names the lines in the count of those left out: "(3 more <what> before, not logged)".
    explicit LogThrottle(std::string what, Clock clock = std::chrono::steady_clock::now);

    // Writes the line through the logger at the level, unless a line of the same kind was written within the quiet
    // period or the budget is spent (then it only counts it, and may write the summary instead).
    void write(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind, std::string_view line);

private:
    struct Kind {
        std::chrono::steady_clock::time_point last_line;
        std::size_t left_out = 0;
    };

    std::string m_what;
    Clock m_clock;
    std::map<std::string, Kind, std::less<>> m_kinds; // only kinds that wrote a line: at most `budget` of them
    std::size_t m_written = 0;
    std::size_t m_over_budget = 0; // counted since the last summary
    std::optional<std::chrono::steady_clock::time_point> m_last_summary;
};

}
