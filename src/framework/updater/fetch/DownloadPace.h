#pragma once

#include <chrono>
#include <cstddef>

namespace tovrek::framework {

// Ends a download that stays far below a reasonable rate. The transfer's life is cut into windows from its start;
// each window that ends must have brought at least `min_rate` bytes per second of it. A line that is slow but
// moving passes every window however long the whole takes; one that trickles fails at the end of its first window.
class DownloadPace {
public:
    using Clock = std::chrono::steady_clock;

    DownloadPace(std::size_t min_rate, std::chrono::milliseconds window, Clock::time_point start);

    // Counts bytes that arrived at `now`. False once a window has ended with fewer bytes than the floor.
    bool arrived(std::size_t bytes, Clock::time_point now);

private:
    std::size_t m_min_rate;
    std::chrono::milliseconds m_window;
    Clock::time_point m_window_start;
    std::size_t m_in_window = 0;
};

}
