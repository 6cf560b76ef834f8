#pragma once

// The shell's one handle on the engine: its port, its child process, and the quit guard's two flags.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace tovrek {

// The engine process while the shell owns it. Closing the handle never signals or waits for the process; it only
// closes the pipe ends it still holds (none: the output pumps own them).
struct EngineChild {
    pid_t pid = -1;
};

// Ends a child of this process: SIGTERM to the pid alone, up to 2 s of grace polled every 50 ms, then SIGKILL and a
// blocking reap. Returns once the process is gone and reaped.
void end_engine(EngineChild child);

class Sidecar {
public:
    // The engine's port; empty until a launch succeeds, and kept after a stop. Takes only the port's lock.
    std::optional<std::uint16_t> port() const;

    // Records a launched engine: the child first, then the port, each under its own lock. If stop() has already
    // run (a quit or a restart came while the engine was launching), the new child is ended at once instead,
    // nothing is recorded, and false is returned.
    bool store(EngineChild child, std::uint16_t port);

    // Ends the engine if one is recorded (see end_engine) and marks the handle stopped, so that no later launch
    // keeps its engine. Blocks until the engine is gone; holds the child's lock throughout, so a second call
    // waits for the first and then finds nothing to do. Safe to call any number of times, from any thread.
    void stop();

    std::atomic<bool> quit_approved { false }; // once true, every later quit goes through
    std::atomic<bool> quit_waiting { false };  // a refused quit waits for follow-on work

private:
    mutable std::mutex m_port_mutex;
    std::optional<std::uint16_t> m_port;       // guarded by m_port_mutex
    std::mutex m_child_mutex;
    std::optional<EngineChild> m_child;        // guarded by m_child_mutex
    bool m_stopped = false;                    // guarded by m_child_mutex: stop() has run
};

}
