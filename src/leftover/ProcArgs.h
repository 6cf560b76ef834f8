#pragma once

// Reading the argument area of a process as the kernel hands it out on macOS (KERN_PROCARGS2). The layout is
// plain bytes, so the reader is ordinary code, built and tested everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrek::leftover {

struct ProcArgs {
    std::string exe_path;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

// The layout: a 32-bit argument count in the machine's byte order; the program path up to its NUL (or to the end);
// NUL padding; `count` NUL-terminated arguments; then environment strings up to the first empty one or the end.
// Nothing when the data is shorter than the count, the count is negative, or an argument is missing or unended.
std::optional<ProcArgs> read_procargs2(std::string_view data);

// "name=value" split at its first "=", both sides as UTF-8 (invalid bytes become U+FFFD); nothing without "=".
std::optional<std::pair<std::string, std::string>> env_entry(std::string_view text);

}
