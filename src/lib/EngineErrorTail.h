#pragma once

// The last lines the engine wrote to its error output, kept for the start page's details: when the engine dies
// before it answers, those lines usually say why (a missing library, a syntax error, a port in use).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek {

class EngineErrorTail {
public:
    static constexpr std::size_t kept_lines = 20;
    static constexpr std::size_t kept_line_length = 400; // bytes; a longer line keeps its start and says so

    // The error pump read one line. Any thread.
    void add(std::string_view line);

    // The error pump reached the end of the stream: the engine has closed it, usually by ending.
    void mark_ended();

    // The kept lines, oldest first, once the stream has ended or the limit has passed: an engine that just died
    // may still have lines in the pipe that the pump has not read.
    std::vector<std::string> lines_after_end(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_ended_changed;
    std::deque<std::string> m_lines; // guarded by m_mutex
    bool m_ended = false;            // guarded by m_mutex
};

}
