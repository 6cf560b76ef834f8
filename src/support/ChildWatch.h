#pragma once

// Watching a child process for its end without reaping it: whoever owns the child still reaps it, and so still
// knows when its pid may no longer be signalled.

#include <chrono>

#include <sys/types.h>

#include "support/FileDescriptor.h"

namespace tovrek {

class ChildWatch {
public:
    // `pid` must be a child of this process that has not been reaped yet.
    explicit ChildWatch(pid_t pid);

    pid_t pid() const { return m_pid; }

    // Becomes readable once the child has ended, for poll(); -1 when the system offers no such descriptor.
    int exit_fd() const { return m_pidfd.get(); }

    // Whether the child has ended (or has been reaped already). Never blocks.
    bool ended() const;

    // Blocks until the child has ended (or has been reaped already).
    void wait_until_ended() const;

    // Blocks until the child has ended or `limit` has passed, and says whether it has ended. Wakes at the end
    // itself where the system offers an exit descriptor; elsewhere it looks every 50 ms.
    bool ended_within(std::chrono::steady_clock::duration limit) const;

private:
    bool wait(int options) const;

    pid_t m_pid;
    FileDescriptor m_pidfd; // names this very process, so a reused pid is never mistaken for it
};

}
