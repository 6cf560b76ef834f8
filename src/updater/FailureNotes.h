#pragma once

// Tells the log why updating fails, once: a check that ends the way the one before it ended adds nothing, so the log
// of a copy that cannot update names the cause once instead of every six hours, and whoever runs the update server
// can still find it.

#include <mutex>
#include <optional>
#include <string>

namespace tovrek::updater {

class FailureNotes {
public:
    // A check failed: logs a WARN line with the text unless the last check failed with the very same text.
    void failed(std::string text);

    // A check ended well ("current" or "ready"): the next failure is told again, even one seen before.
    void succeeded();

private:
    std::mutex m_mutex;
    std::optional<std::string> m_last_told; // guarded by m_mutex
};

}
