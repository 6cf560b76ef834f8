#pragma once

// Why the start page is to show its failed state, kept for a start page that begins listening only after the event
// was sent: a launch can fail before the page has loaded, and an engine that stops takes the window back to a
// start page that loads afresh.

#include <mutex>
#include <optional>
#include <string>

namespace tovrek {

class StartFailure {
public:
    struct Failure {
        std::string event; // "sidecar-failed" or "sidecar-stopped"
        std::string text;  // the event's payload, for the log
    };

    void remember(std::string event, std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_failure = Failure { std::move(event), std::move(text) };
    }

    std::optional<Failure> failure() const
    {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<Failure> m_failure; // guarded by m_mutex
};

}
