#if defined(__linux__)

// Process facts from /proc.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "leftover/Leftover.h"
#include "leftover/Liveness.h"
#include "leftover/ProcArgs.h"
#include "support/Utf8.h"

namespace tovrek::leftover {

namespace {

// The whole of a /proc file; these report no size, so read to the end.
std::optional<std::string> read_file(std::string const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return {};
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}

// The target of /proc/PID/exe. The kernel appends " (deleted)" once the file has been removed or replaced (an
// update does that to a running program); the path it was started from is what counts.
std::optional<std::string> program_path(std::string const& link)
{
    std::string path(256, '\0');
    for (;;) {
        auto length = ::readlink(link.c_str(), path.data(), path.size());
        if (length < 0)
            return {};
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

template<typename Number>
std::optional<Number> number(std::string_view text)
{
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return {};
    return value;
}

// The NUL-separated strings of /proc/PID/cmdline or /proc/PID/environ; the last one may lack its NUL.
std::vector<std::string_view> nul_separated(std::string_view data)
{
    std::vector<std::string_view> strings;
    while (!data.empty()) {
        auto end = data.find('\0');
        strings.push_back(data.substr(0, end));
        if (end == std::string_view::npos)
            break;
        data.remove_prefix(end + 1);
    }
    return strings;
}

// Field 22 of /proc/PID/stat: clock ticks from boot to the process's start. The second field, the command name in
// parentheses, may itself hold spaces and ")", so counting starts after the last ")".
std::optional<std::uint64_t> start_ticks(std::string_view stat)
{
    auto close = stat.rfind(')');
    if (close == std::string_view::npos)
        return {};
    stat.remove_prefix(close + 1);
    int field = 2;
    while (!stat.empty()) {
        auto start = stat.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        stat.remove_prefix(start);
        auto token = stat.substr(0, stat.find(' '));
        if (++field == 22)
            return number<std::uint64_t>(token);
        stat.remove_prefix(token.size());
    }
    return {};
}

// The value on the line of /proc/stat or /proc/PID/status that starts with the key.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key)
{
    while (!text.empty()) {
        auto line = text.substr(0, text.find('\n'));
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            auto start = line.find_first_not_of(" \t");
            return start == std::string_view::npos ? std::string_view {} : line.substr(start);
        }
        text.remove_prefix(std::min(text.size(), line.size() + 1));
    }
    return {};
}

}

std::optional<Facts> facts(std::int32_t pid)
{
    if (!is_alive(pid))
        return {};
    auto folder = "/proc/" + std::to_string(pid) + "/";
    auto exe = program_path(folder + "exe");
    auto cmdline = read_file(folder + "cmdline");
    auto environ = read_file(folder + "environ");
    auto stat = read_file(folder + "stat");
    auto status = read_file(folder + "status");
    auto system_stat = read_file("/proc/stat");
    if (!exe || !cmdline || !environ || !stat || !status || !system_stat)
        return {};

    auto ticks = start_ticks(*stat);
    auto boot = line_value(*system_stat, "btime ");
    auto boot_secs = boot ? number<std::int64_t>(*boot) : std::nullopt;
    auto parent = line_value(*status, "PPid:");
    auto parent_pid = parent ? number<std::uint32_t>(*parent) : std::nullopt;
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot_secs || !parent_pid || ticks_per_second <= 0)
        return {};

    Facts result;
    result.exe_path = to_utf8_lossy(*exe);
    for (auto arg : nul_separated(*cmdline))
        result.args.push_back(to_utf8_lossy(arg));
    for (auto entry : nul_separated(*environ))
        if (auto pair = env_entry(entry))
            result.env.push_back(std::move(*pair));
    result.started_secs = *boot_secs + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(ticks_per_second));
    result.parent_pid = *parent_pid;
    return result;
}

bool has_ended(std::int32_t pid)
{
    // The state is the first field after the command name, which may itself hold ")".
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close, 3, ") Z") == 0;
}

}

#endif
