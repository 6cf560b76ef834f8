/*
 * Lets one refusal through per quiet period, measured from the last line logged, so steady
 * refusals cannot prolong the silence.
 */
#include "links/RefusalLog.h"

#include <utility>

namespace tovrek::links {

std::optional<std::size_t> RefusalLog::admit(std::chrono::steady_clock::time_point now)
{
    if (m_last_line && now - *m_last_line < quiet_period) {
        ++m_left_out;
        return std::nullopt;
    }
    m_last_line = now;
    return std::exchange(m_left_out, 0);
}

}
