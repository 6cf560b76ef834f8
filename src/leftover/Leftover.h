#pragma once

// Reading the engine record that a running engine keeps in the data folder, and judging the process it names.
// Nothing here logs or keeps state; every problem comes back through the results.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/FileDescriptor.h"

namespace tovrek::leftover {

// The value of a named environment variable, or nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The data folder: GS_DATA_DIR, else GS_OUTPUT_DIR, else on Linux XDG_DATA_HOME + "tovrek" (only when absolute),
// else HOME + ".local/share/tovrek" (on macOS HOME + "Library/Application Support/tovrek"); empty values count as
// unset.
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
};

// Nothing when the process does not exist or any query about it fails. A process that exists but may not be
// signalled by this user counts as existing.
std::optional<Facts> facts(std::int32_t pid);

// One process held by its identity rather than its number. On Linux this is a pidfd: it keeps naming the process it
// was opened for after that process ends, so a pid that passes to another program meanwhile is never signalled or
// read in its place. On macOS it holds the pid, and signals and looks go to the pid.
class PinnedProcess {
public:
    // Nothing when no process has this pid or it cannot be pinned; pids below 2 are never pinned.
    static std::optional<PinnedProcess> pin(std::int32_t pid);

    std::int32_t pid() const { return m_pid; }
    // Whether the process still runs; one that has ended but is not reaped yet does not.
    bool is_running() const;
    // Blocks until the process has ended or `limit` has passed, and says whether it has ended. Wakes at the end
    // itself on Linux; on macOS it looks every 50 ms.
    bool ends_within(std::chrono::steady_clock::duration limit) const;
    // Sends the signal to this process alone; false when that failed (it has ended, or may not be signalled).
    bool signal(int number) const;

private:
    PinnedProcess(std::int32_t pid, FileDescriptor handle)
        : m_pid(pid)
        , m_handle(std::move(handle))
    {
    }

    std::int32_t m_pid;
    FileDescriptor m_handle; // the pidfd; empty on macOS
};

// The facts of the pinned process: nothing unless it still runs once they are read, so that they are its own.
std::optional<Facts> facts(PinnedProcess const& process);

// The process that adopts this process's orphans, pinned: the nearest child subreaper among its ancestors (on a
// desktop, the user's session manager). Nothing when that is pid 1 (or, on macOS, always: orphans go to launchd)
// or when it cannot be learnt.
std::optional<PinnedProcess> orphan_adopter();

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
    // The engine as inspect(data_folder) found it, pinned before its facts were read; what a stop must signal.
    std::shared_ptr<PinnedProcess const> process {};
    bool operator==(Abandoned const& other) const { return pid == other.pid && port == other.port; }
};
using Leftover = std::variant<Absent, Stale, Foreign, Abandoned>;

// The verdict on data_folder/engine.json.
Leftover inspect(std::filesystem::path const& data_folder);

// SIGTERM, up to 3 s, then SIGKILL only if the process still has the expected start time, up to 2 s more; every
// signal and look goes through the pinned process. True when the process is gone at the end.
bool stop(PinnedProcess const& process, std::int64_t expected_started_secs);

}
