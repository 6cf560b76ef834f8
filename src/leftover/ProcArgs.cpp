/*
 * Turns the raw argument area into a path, arguments and environment in one forward pass, with
 * `at` marking the next unread byte. The argument count decides where arguments stop and
 * environment begins, so a missing argument fails the whole read. The environment is read
 * leniently: entries without "=" are skipped.
 */
#include "leftover/ProcArgs.h"

#include <cstdint>
#include <cstring>

#include "support/Utf8.h"

namespace tovrek::leftover {

std::optional<std::pair<std::string, std::string>> env_entry(std::string_view text)
{
    auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return {};
    return std::pair { to_utf8_lossy(text.substr(0, equals)), to_utf8_lossy(text.substr(equals + 1)) };
}

std::optional<ProcArgs> read_procargs2(std::string_view data)
{
    std::int32_t count = 0;
    if (data.size() < sizeof count)
        return {};
    // Copied out because a view into a byte buffer promises no alignment for a 32-bit read.
    std::memcpy(&count, data.data(), sizeof count);
    if (count < 0)
        return {};

    ProcArgs result;
    std::size_t at = sizeof count;
    auto path_end = data.find('\0', at);
    if (path_end == std::string_view::npos)
        path_end = data.size();
    result.exe_path = to_utf8_lossy(data.substr(at, path_end - at));
    at = path_end;
    while (at < data.size() && data[at] == '\0')
        ++at;

    for (std::int32_t i = 0; i < count; ++i) {
        auto end = data.find('\0', at);
        if (at >= data.size() || end == std::string_view::npos)
            return {};
        result.args.push_back(to_utf8_lossy(data.substr(at, end - at)));
        at = end + 1;
    }

    while (at < data.size()) {
        auto end = data.find('\0', at);
        if (end == std::string_view::npos)
            end = data.size();
        // An empty string ends the environment: "A=1", NUL, NUL, "B=2" yields only A.
        if (end == at)
            break;
        if (auto entry = env_entry(data.substr(at, end - at)))
            result.env.push_back(std::move(*entry));
        at = end + 1;
    }
    return result;
}

}
