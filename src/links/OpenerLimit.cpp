/*
 * Sliding window: after starts at 0, 0.2 and 0.4 s, one at 0.9 s is refused and one at 1.0 s
 * allowed; refused attempts do not count.
 */
#include "links/OpenerLimit.h"

namespace tovrek::links {

bool OpenerLimit::admit(std::chrono::steady_clock::time_point now)
{
    while (!m_recent.empty() && now - m_recent.front() >= window)
        m_recent.pop_front();
    if (m_recent.size() >= per_window)
        return false;
    m_recent.push_back(now);
    return true;
}

}
