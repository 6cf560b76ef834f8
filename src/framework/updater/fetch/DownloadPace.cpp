#include "framework/updater/fetch/DownloadPace.h"

namespace tovrek::framework {

DownloadPace::DownloadPace(std::size_t min_rate, std::chrono::milliseconds window, Clock::time_point start)
    : m_min_rate(min_rate)
    , m_window(window)
    , m_window_start(start)
{
}

DownloadPace::DownloadPace(std::size_t min_rate, std::chrono::milliseconds window)
    : m_min_rate(min_rate)
    , m_window(window)
{
}

void DownloadPace::begin(Clock::time_point now)
{
    if (!m_window_start)
        m_window_start = now;
}

bool DownloadPace::arrived(std::size_t bytes, Clock::time_point now)
{
    begin(now);
    m_in_window += bytes;
    auto elapsed = now - *m_window_start;
    if (elapsed < m_window)
        return true;
    // Measured over the time that has really passed: a window that a long gap stretched must bring that much more.
    auto seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(m_in_window) < static_cast<double>(m_min_rate) * seconds)
        return false;
    m_window_start = now;
    m_in_window = 0;
    return true;
}

}
