/*
 * Sorts each line into logged, held back by its kind, or over budget. The quiet check comes first,
 * so a repeat within the period uses no budget and raises no summary.
 */
#include "framework/LogThrottle.h"

#include <utility>

namespace tovrek::framework {

LogThrottle::LogThrottle(std::string what, Clock clock)
    : m_what(std::move(what))
    , m_clock(std::move(clock))
{
}

void LogThrottle::write(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view kind,
    std::string_view line)
{
    auto now = m_clock();
    auto found = m_kinds.find(kind);
    // Measured from the last line written, not the last one dropped, so a constant flood still
    // logs about every ten seconds.
    if (found != m_kinds.end() && now - found->second.last_line < quiet_period) {
        ++found->second.left_out;
        return;
    }
    if (m_written >= budget) {
        ++m_over_budget;
        // The first line over budget finds no earlier summary and reports at once, with a count of
        // 1.
        if (m_last_summary && now - *m_last_summary < summary_period)
            return;
        m_last_summary = now;
        logger.log(level, "{} more lines like these were only counted, not logged: the log keeps {} of them in a run",
            std::exchange(m_over_budget, 0), budget);
        return;
    }

    ++m_written;
    if (found == m_kinds.end())
        found = m_kinds.emplace(std::string(kind), Kind {}).first;
    found->second.last_line = now;
    if (auto left_out = std::exchange(found->second.left_out, 0))
        logger.log(level, "{} ({} more {} before, not logged)", line, left_out, m_what);
    else
        logger.log(level, "{}", line);
}

}
