#pragma once

// One process-wide logger. Every record goes to standard output as
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// with the time in UTC. Records below the level (info by default) are dropped before they are formatted:
// spdlog checks the level before it formats its arguments.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovrek::log {

// The targets of the shell's own records, and the framework's.
inline constexpr std::string_view lib_target = "tovrek_lib";
inline constexpr std::string_view updater_target = "tovrek_lib::updater";
inline constexpr std::string_view links_target = "tovrek_lib::links";
inline constexpr std::string_view framework_target = "tovrek_framework";

// Sets up standard output as the only destination, at level info. Safe to call again; the last call wins.
void init();

// Same, but writes to the given sink instead of standard output (tests capture the log this way).
void init_with_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level = spdlog::level::info);

// The logger of one target. Loggers share one sink, so lines from many threads never interleave.
spdlog::logger& target(std::string_view name);

inline spdlog::logger& lib() { return target(lib_target); }
inline spdlog::logger& updater() { return target(updater_target); }
inline spdlog::logger& links() { return target(links_target); }
inline spdlog::logger& framework() { return target(framework_target); }

}
