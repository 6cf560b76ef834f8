#pragma once

// The shell's one handle on the engine: its port, its child process, and the quit guard's two flags.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

#include "lib/EngineErrorTail.h"
#include "support/ChildWatch.h"

namespace tovrek {

// The engine process while the shell owns it. Closing the handle never signals or waits for the process; it only
// closes the pipe ends it still holds (none: the output pumps own them).
struct EngineChild {
    pid_t pid = -1;
};

// Ends a child of this process: SIGTERM to the pid alone, up to 2 s of grace that ends the moment the child does,
// then SIGKILL and a blocking reap. Returns once the process is gone and reaped.
void end_engine(EngineChild child);

class Sidecar {
public:
    // The engine's port; empty until a launch succeeds, and kept after a stop. Takes only the port's lock.
    std::optional<std::uint16_t> port() const;

    // Held by a launch from before its spawn until its store(): a stop() that comes meanwhile waits for the store
    // and then ends the engine, so that no engine outlives a stop, not even one spawned as the process ends.
    // Nothing when stop() has already run: nothing may be spawned then.
    std::optional<std::unique_lock<std::mutex>> hold_for_launch();

    // Records a launched engine: the child first, then the port, each under its own lock. If stop() has already
    // run (a quit or a restart came while the engine was launching), the new child is ended at once instead,
    // nothing is recorded, and false is returned.
    bool store(EngineChild child, std::uint16_t port);

    // A watch on the recorded engine's end, opened while it cannot have been reaped; nothing when no engine is
    // recorded (none was launched, or it has been stopped or reaped).
    std::optional<ChildWatch> watch();

    // The recorded engine has ended unasked: it is reaped and forgotten, so that stop() finds nothing to signal,
    // and its wait status is returned. Nothing when it still runs, when none is recorded, or once stop() has run
    // (the shell ended it, or will; the stop reaps it). Waits for a stop in progress.
    std::optional<int> reap_if_ended();

    // Ends the engine if one is recorded (see end_engine) and marks the handle stopped, so that no later launch
    // keeps its engine. Blocks until the engine is gone, and first for a launch in progress (hold_for_launch);
    // holds the child's lock throughout, so a second call waits for the first and then finds nothing to do. Safe
    // to call any number of times, from any thread.
    void stop();

    std::atomic<bool> quit_approved { false }; // once true, every later quit goes through
    std::atomic<bool> quit_waiting { false };  // a refused quit waits for follow-on work
    // The engine's last error lines; shared with its error pump, which may outlive this handle.
    std::shared_ptr<EngineErrorTail> const error_tail = std::make_shared<EngineErrorTail>();

private:
    std::mutex m_launch_mutex;                 // taken before m_child_mutex
    mutable std::mutex m_port_mutex;
    std::optional<std::uint16_t> m_port;       // guarded by m_port_mutex
    std::mutex m_child_mutex;
    std::optional<EngineChild> m_child;        // guarded by m_child_mutex
    bool m_stopped = false;                    // guarded by m_child_mutex: stop() has run
};

}
