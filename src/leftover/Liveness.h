#pragma once

#include <cstdint>

namespace tovrek::leftover {

// Whether a process with this pid exists: kill(pid, 0) succeeds, or fails only because this user may not signal
// it. A process that has exited but not yet been reaped by its parent still exists.
bool is_alive(std::int32_t pid);

}
