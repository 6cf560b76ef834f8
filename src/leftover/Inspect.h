#pragma once

// The inspection with its process queries passed in, so that its decisions can be followed on any facts.

#include <filesystem>
#include <functional>
#include <optional>

#include "leftover/Leftover.h"

namespace tovrek::leftover {

using FactsSource = std::function<std::optional<Facts>(std::int32_t pid)>;

// Whether the engine's parent, given by its pid, is the process that adopts this shell's orphans and still the
// engine's parent; false when that cannot be made sure of.
using AdopterCheck = std::function<bool(std::uint32_t parent_pid)>;

// Whether the copy of the shell that started the engine is gone: only when the engine was orphaned, that is when
// its parent is pid 1 or the process that adopts orphans here (a session's subreaper). A parent that is any other
// live program, a terminal's shell for one, started the engine and is still there.
bool starter_is_gone(Facts const& engine, AdopterCheck const& is_adopter);

// inspect(data_folder) with the given source of facts and adopter check.
Leftover inspect(std::filesystem::path const& data_folder, FactsSource const& facts_of, AdopterCheck const& is_adopter);

}
