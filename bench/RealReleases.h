#pragma once

#include <filesystem>

// Releases of this very tree made by the release tooling from source, the real shell and runtime in them: what an
// update between two of them fetches, with its deltas and compressed index and without them.
void bench_real_releases(std::filesystem::path const& scratch);
