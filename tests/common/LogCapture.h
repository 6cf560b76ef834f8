/*
 * Hands the log a recording sink for as long as the capture lives, then answers a test's questions
 * from that sink. Logging threads append lines under a lock and signal a condition variable;
 * readers either copy the lines so far or block until a predicate holds.
 */
#pragma once

// Captures the process-wide log for a test: every formatted line, in order.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "framework/Log.h"

namespace tovrek::testing {

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info)
        : m_sink(std::make_shared<Sink>())
    {
        log::init_with_sink(m_sink, level);
    }

    ~LogCapture() { log::init_with_sink(std::make_shared<Sink>()); } // later stray lines go nowhere

    std::vector<std::string> lines() const { return m_sink->lines(); }

    // Lines that contain the text.
    std::vector<std::string> matching(std::string const& text) const
    {
        std::vector<std::string> found;
        // Goes over a copy, so the lock is not held here and lines logged meanwhile are not seen.
        for (auto& line : lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // Waits (bounded) until some line contains the text.
    bool wait_for(std::string const& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        return m_sink->wait([&](std::vector<std::string> const& lines) {
            return std::any_of(lines.begin(), lines.end(),
                [&](std::string const& line) { return line.find(text) != std::string::npos; });
        }, limit);
    }

    // Keeps each formatted line; a test that sets up the log's destinations itself can use one directly.
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() const
        {
            std::lock_guard lock(m_lines_mutex);
            return m_lines;
        }

        template<typename Predicate>
        bool wait(Predicate predicate, std::chrono::milliseconds limit)
        {
            // The predicate is tested before the first wait, so a line logged earlier counts at
            // once; false means it still failed at the limit. It runs with m_lines_mutex held and
            // must not call lines(), which would lock it again.
            std::unique_lock lock(m_lines_mutex);
            return m_changed.wait_for(lock, limit, [&] { return predicate(m_lines); });
        }

    protected:
        void sink_it_(spdlog::details::log_msg const& message) override
        {
            spdlog::memory_buf_t formatted;
            formatter_->format(message, formatted);
            std::string line(formatted.data(), formatted.size());
            // One trailing newline goes: "ready\n" is kept as "ready".
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            {
                std::lock_guard lock(m_lines_mutex);
                m_lines.push_back(std::move(line));
            }
            m_changed.notify_all();
        }
        void flush_() override { }

    private:
        // Separate from the mutex that base_sink holds around sink_it_, which lines() and wait()
        // do not take.
        mutable std::mutex m_lines_mutex;
        std::condition_variable m_changed;
        std::vector<std::string> m_lines;
    };

private:
    std::shared_ptr<Sink> m_sink;
};

}
