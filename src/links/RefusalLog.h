#pragma once

// Refusals are logged, but a page that tries a thousand times must not write a thousand lines: after one line,
// the refusals of the next quiet period are only counted, and the next line says how many were left out.

#include <chrono>
#include <cstddef>
#include <optional>

namespace tovrek::links {

class RefusalLog {
public:
    static constexpr std::chrono::seconds quiet_period { 10 };

    // Nothing when this refusal is only counted; otherwise the number of refusals left out since the last line.
    std::optional<std::size_t> admit(std::chrono::steady_clock::time_point now);

private:
    std::optional<std::chrono::steady_clock::time_point> m_last_line;
    std::size_t m_left_out = 0;
};

}
