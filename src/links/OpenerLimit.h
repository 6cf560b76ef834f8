#pragma once

// How often the default browser may be started: a page that makes the user's one click into a hundred links
// starts it a few times, not a hundred.

#include <chrono>
#include <cstddef>
#include <deque>

namespace tovrek::links {

class OpenerLimit {
public:
    static constexpr std::size_t per_window = 3;
    static constexpr std::chrono::seconds window { 1 };

    // Whether one more start is allowed at this time; an allowed one counts against the next ones.
    bool admit(std::chrono::steady_clock::time_point now);

private:
    std::deque<std::chrono::steady_clock::time_point> m_recent; // allowed starts within the last window
};

}
