#pragma once

#include <filesystem>
#include <optional>

#include "framework/App.h"

namespace tovrek {

// The data folder by the shell's own environment, which the engine inherits; nothing when there is none.
std::optional<std::filesystem::path> shell_data_folder();

// Deals with an engine that an earlier run left on our data folder, before our own engine starts: waits while it
// still generates (telling the start page with "sidecar-waiting"), stops it once it is idle or silent, and leaves
// it alone when it is not ours to stop. Never fails; it may block for as long as the old engine stays busy.
void clear_leftover(framework::App const& app);

}
