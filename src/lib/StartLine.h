#pragma once

// The first line a run writes to the log: which version runs, from where, on what. Whoever reads a log sent in by a
// user needs these before anything else.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/Config.h"

namespace tovrek {

struct StartFacts {
    std::string product;
    std::string version;
    std::optional<std::filesystem::path> bundle;
    std::string platform;                        // "linux-x86_64"
    std::string system;                          // the system's own name for itself ("Debian GNU/Linux 12 (bookworm)")
    std::optional<std::string> previous_version; // the version an update replaced, while it is kept beside the bundle
    std::optional<std::string> undone_version;   // the version whose update was rolled back just before this start
};

// "Tovrek 2.6.0 starting from /path/Tovrek on linux-x86_64 (Debian GNU/Linux 12 (bookworm))", and when an update
// was just installed ", restarted after an update from 2.5.0"; when one was just undone, ", back after the update to
// 2.7.0 was rolled back".
std::string start_line(StartFacts const& facts);

// The facts of this run: the running bundle, /etc/os-release, and the previous tree an install keeps beside it.
StartFacts gather_start_facts(framework::Config const& config);

}
