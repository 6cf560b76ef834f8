#pragma once

// A file made from a zstd delta against another content that the running bundle holds. The source and the new file
// are mapped, not read into memory: a delta against a large file costs address space, not memory beyond the
// decoder's own tables.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "framework/updater/release/ReleaseIndex.h"

namespace tovrek::framework {

// Makes file (which must not exist) from the delta against source, checking it against the entry: one zstd frame
// whose window is at most max_window, decoding to exactly the entry's size and SHA-256. The file gets the entry's
// kept mode. Otherwise why not; what was made of the file is then the caller's to remove.
std::expected<void, std::string> apply_delta(std::filesystem::path const& source, std::filesystem::path const& delta,
    std::filesystem::path const& file, IndexEntry const& entry, std::uint64_t max_window);

}
