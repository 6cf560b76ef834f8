#pragma once

// One process-wide logger. Every record goes to standard output, and the same line to a log file in the user's state
// folder, as
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// with the time in UTC. Records below the level (info by default) are dropped before they are formatted:
// spdlog checks the level before it formats its arguments.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovrek::log {

// The targets of the shell's own records, and the framework's.
inline constexpr std::string_view lib_target = "tovrek_lib";
inline constexpr std::string_view updater_target = "tovrek_lib::updater";
inline constexpr std::string_view links_target = "tovrek_lib::links";
inline constexpr std::string_view framework_target = "tovrek_framework";

// How much of the log file is kept: the file is rotated when it would pass max_size bytes, and max_files older
// files are kept beside it (tovrek.1.log is the newest of them).
struct FileLimits {
    std::size_t max_size = 5 * 1024 * 1024;
    std::size_t max_files = 3;
};

// Sets up standard output and the log file $XDG_STATE_HOME/tovrek/tovrek.log (else ~/.local/state/tovrek/) as the
// destinations, at level info. A log file that cannot be opened leaves standard output alone, with a WARN line that
// says why. Safe to call again; the last call wins.
void init();

// Writes every line to `main` and to the log file at the path, rotated within the limits. Fails with the reason
// (the log then goes to `main` alone).
std::expected<void, std::string> init_with_file(std::shared_ptr<spdlog::sinks::sink> main,
    std::filesystem::path const& file, FileLimits limits = {});

// The log file the lines go to now, if any.
std::optional<std::filesystem::path> file();

// Same, but writes to the given sink instead of standard output (tests capture the log this way).
void init_with_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level = spdlog::level::info);

// Writes out whatever the destinations still hold; before the process ends without running its exit handlers.
void flush();

// The logger of one target. Loggers share one sink, so lines from many threads never interleave.
spdlog::logger& target(std::string_view name);

// The same target's logger for bursts of lines: it leaves them in the destinations' buffers until its flush(), so a
// flood costs one write per burst instead of one per line. Whoever writes through it flushes at the end of each
// burst (the engine's output pump does after every read).
spdlog::logger& batched(std::string_view name);

inline spdlog::logger& lib() { return target(lib_target); }
inline spdlog::logger& updater() { return target(updater_target); }
inline spdlog::logger& links() { return target(links_target); }
inline spdlog::logger& framework() { return target(framework_target); }

}
