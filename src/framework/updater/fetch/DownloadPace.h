#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace tovrek::framework {

// Ends a download that stays far below a reasonable rate. The transfer's life is cut into windows from its start;
// each window that ends must have brought at least `min_rate` bytes per second of it. A line that is slow but
// moving passes every window however long the whole takes; one that trickles fails at the end of its first window.
// One pace spans all the requests of a release (its objects and its archive), so that no request starts afresh.
class DownloadPace {
public:
    using Clock = std::chrono::steady_clock;

    DownloadPace(std::size_t min_rate, std::chrono::milliseconds window, Clock::time_point start);
    // Starts with the first request (begin): work done before it is no part of the transfer.
    DownloadPace(std::size_t min_rate, std::chrono::milliseconds window);

    // A request of the transfer goes out: the first one starts the first window, later ones change nothing.
    void begin(Clock::time_point now);

    // Counts bytes that arrived at `now`. False once a window has ended with fewer bytes than the floor.
    bool arrived(std::size_t bytes, Clock::time_point now);

private:
    std::size_t m_min_rate;
    std::chrono::milliseconds m_window;
    std::optional<Clock::time_point> m_window_start;
    std::size_t m_in_window = 0;
};

}
