#pragma once

// The inspection with its process queries passed in, so that its decisions can be followed on any facts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "leftover/Leftover.h"

namespace tovrek::leftover {

using FactsSource = std::function<std::optional<Facts>(std::int32_t pid)>;

// Whether the copy of the shell that started the engine is gone. An orphan is adopted by pid 1, or on Linux by
// the nearest subreaper (a user session manager, a container's init); so a parent that is known not to run this
// shell's program counts as gone as well. An unknown parent or shell name counts as a live starter.
bool starter_is_gone(Facts const& engine, std::string_view shell_exe_name);

// inspect(data_folder) with the given source of facts and this shell's program name.
Leftover inspect(std::filesystem::path const& data_folder, FactsSource const& facts_of,
    std::string_view shell_exe_name);

}
