#pragma once

// The parts of a release offered with an index: the index itself (small, fetched whole) and the objects or deltas
// of its changed files, each fetched to disk and continued like the archive when cut.

#include <cstdint>
#include <expected>
#include <string>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadProgress.h"
#include "framework/updater/fetch/ReleaseDownload.h"

namespace tovrek::framework {

// The index's bytes and how many bytes it took to bring them: its compressed form when the server has it, else
// the index itself, within the check's time limit and the largest index a release may have.
struct FetchedIndex {
    std::string text;
    std::uint64_t fetched_bytes = 0;
};
std::expected<FetchedIndex, std::string> fetch_index(UpdaterSettings const& settings, std::string const& url);

// Brings the object of a file of this SHA-256 and size to the whole of what is at url. An object is its file
// compressed, so one much larger than the file is cut off.
// Brings a file's delta, named as in the index (delta_object_name), of the size the signed index gives it: one
// much larger is cut off.
std::expected<void, std::string> fetch_delta(DownloadFiles const& delta, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& name, std::uint64_t size, DownloadProgress const& on_progress);

std::expected<void, std::string> fetch_object(DownloadFiles const& object, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& sha256, std::uint64_t size, DownloadProgress const& on_progress);

}
