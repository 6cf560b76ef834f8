#include "leftover/Liveness.h"

#include <cerrno>
#include <csignal>

namespace tovrek::leftover {

bool is_alive(std::int32_t pid)
{
    // Pids below 1 address process groups or every process, never one process.
    if (pid < 1)
        return false;
    return (::kill(pid, 0) == 0 || errno == EPERM) && !has_ended(pid);
}

}
