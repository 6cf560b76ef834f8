#pragma once

// The reason the engine could not be started, kept for a start page that begins listening only after
// "sidecar-failed" was sent (a launch can fail before the page has loaded).

#include <mutex>
#include <optional>
#include <string>

namespace tovrek {

class StartFailure {
public:
    void remember(std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_text = std::move(text);
    }

    std::optional<std::string> text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_text; // guarded by m_mutex
};

}
