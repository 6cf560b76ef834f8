#pragma once

// Reading the engine record that a running engine keeps in the data folder, and judging the process it names.
// Nothing here logs or keeps state; every problem comes back through the results.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovrek::leftover {

// The value of a named environment variable, or nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The data folder: GS_DATA_DIR, else GS_OUTPUT_DIR, else HOME + "Library/Application Support/tovrek"; empty
// values count as unset.
std::optional<std::filesystem::path> data_root_from(Lookup const& lookup);

// The same rule over a list of name/value pairs (the first pair with a name wins).
std::optional<std::filesystem::path> data_root_from(std::vector<std::pair<std::string, std::string>> const& env);

// "YYYY-MM-DDTHH:MM:SS[anything]Z" as seconds since the epoch (UTC), or nothing.
std::optional<std::int64_t> parse_iso_secs(std::string_view text);

// What the operating system says about one process. Texts are UTF-8, invalid bytes replaced by U+FFFD.
struct Facts {
    std::string exe_path;                                 // program file, as recorded when it was started
    std::vector<std::string> args;                        // argument list, first element included
    std::vector<std::pair<std::string, std::string>> env; // environment in the kernel's order
    std::int64_t started_secs = 0;                        // start time, whole seconds since the epoch
    std::uint32_t parent_pid = 0;
    std::string parent_exe_name; // last component of the parent's program file; empty when unknown or not asked
};

// Nothing when the process does not exist or any query about it fails. A process that exists but may not be
// signalled by this user counts as existing.
std::optional<Facts> facts(std::int32_t pid);

// Last component of this process's own program file; empty when unknown or not needed on this platform.
std::string shell_exe_name();

struct Absent {
    bool operator==(Absent const&) const = default;
};
struct Stale {
    std::string reason;
    bool operator==(Stale const&) const = default;
};
struct Foreign {
    std::string reason;
    bool operator==(Foreign const&) const = default;
};
struct Abandoned {
    std::int32_t pid = 0;
    std::uint16_t port = 0;
    bool operator==(Abandoned const&) const = default;
};
using Leftover = std::variant<Absent, Stale, Foreign, Abandoned>;

// The verdict on data_folder/engine.json.
Leftover inspect(std::filesystem::path const& data_folder);

// SIGTERM, up to 3 s, then SIGKILL only if the pid still has the expected start time, up to 2 s more.
// True when the process is gone at the end. Pids below 2 are never signalled (false).
bool stop(std::int32_t pid, std::int64_t expected_started_secs);

}
