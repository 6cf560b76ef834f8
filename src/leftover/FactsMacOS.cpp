/*
 * On macOS, facts() first asks is_alive, then takes the start time and parent pid from
 * proc_pidinfo, and the program path, arguments and environment from sysctl by way of
 * read_procargs2. A failure at any step returns nothing, so a caller never gets half-filled facts.
 * is_alive itself calls has_ended, which therefore must not call is_alive back.
 */
#if defined(__APPLE__)

// Process facts from the BSD process info and the kernel's argument area.

#include <algorithm>
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <vector>

#include "leftover/Leftover.h"
#include "leftover/Liveness.h"
#include "leftover/ProcArgs.h"

namespace tovrek::leftover {

static_assert(sizeof(struct proc_bsdinfo) == 136);

std::optional<Facts> facts(std::int32_t pid)
{
    if (!is_alive(pid))
        return {};

    struct proc_bsdinfo info {};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
        return {};

    int argmax = 0;
    std::size_t argmax_size = sizeof argmax;
    int argmax_name[] = { CTL_KERN, KERN_ARGMAX };
    if (::sysctl(argmax_name, 2, &argmax, &argmax_size, nullptr, 0) != 0)
        return {};
    // Sized by the kernel's own limit for the argument area; a limit of zero or below still leaves
    // 4096 bytes.
    std::vector<char> buffer(std::max<std::size_t>(argmax > 0 ? static_cast<std::size_t>(argmax) : 0, 4096), '\0');

    int args_name[] = { CTL_KERN, KERN_PROCARGS2, pid };
    std::size_t length = buffer.size();
    if (::sysctl(args_name, 3, buffer.data(), &length, nullptr, 0) != 0 || length < 4)
        return {};
    auto area = read_procargs2(std::string_view(buffer.data(), std::min(length, buffer.size())));
    if (!area)
        return {};

    Facts result;
    result.exe_path = std::move(area->exe_path);
    result.args = std::move(area->args);
    result.env = std::move(area->env);
    result.started_secs = static_cast<std::int64_t>(info.pbi_start_tvsec);
    result.parent_pid = info.pbi_ppid;
    return result;
}

bool has_ended(std::int32_t pid)
{
    struct proc_bsdinfo info {};
    // A failed query counts as not ended, which leaves is_alive to the answer of its kill probe.
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
        return false;
    return info.pbi_status == SZOMB;
}

std::optional<PinnedProcess> orphan_adopter()
{
    return {};
}

}

#endif
