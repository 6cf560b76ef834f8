#pragma once

#include <cstdint>

namespace tovrek::leftover {

// Whether a process with this pid is running: kill(pid, 0) succeeds, or fails only because this user may not signal
// it, and the process has not already ended. An ended process that its parent has not reaped yet (a zombie) no
// longer runs: an orphan adopted by an init that never reaps would otherwise never count as stopped.
bool is_alive(std::int32_t pid);

// Whether the pid names a process that has ended but is not reaped yet. Platform code.
bool has_ended(std::int32_t pid);

}
