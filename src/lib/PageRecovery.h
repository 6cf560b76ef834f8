#pragma once

// When the web process behind the main window's page ends (a crash, out of memory, killed), the window would stay
// blank for good: the page is loaded again instead. A page whose process keeps ending is given up, and the start
// page shows the failure. An end while the page's own navigation was under way is not held against it: the window
// refuses that navigation from then on, until the user acts, so the page cannot use up the allowance.

#include <chrono>
#include <deque>
#include <functional>
#include <string_view>

#include "framework/App.h"

namespace tovrek {

class PageRecovery {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // More ends than this within the window, and the page is not loaded again.
    static constexpr std::size_t ends_allowed = 3;
    static constexpr std::chrono::seconds window { 60 };

    explicit PageRecovery(Clock clock = std::chrono::steady_clock::now);

    // The page-ended hook; main thread.
    void operator()(framework::App const& app, std::string_view window_label, std::string_view reason,
        framework::EndedDuring during = framework::EndedDuring::Other);

private:
    Clock m_clock;
    std::deque<std::chrono::steady_clock::time_point> m_ends; // within the last minute
};

}
