#pragma once

// A release archive fetched into a file beside the bundle (never into memory), continued where it stopped by the
// next check, in this run or after a restart.
//
// A partial is continued only when its record names the same address and version and holds a validator the server
// gave for it (a strong ETag, else Last-Modified): the request asks for the rest with `Range` and `If-Range`, and
// what was received is kept only when the server answers 206 with a Content-Range that starts where the file ends.
// A server that ignores ranges (200) or whose file changed (200, since If-Range no longer matches) is taken from
// the first byte again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/updater/BundleSlots.h"
#include "framework/updater/DownloadPace.h"
#include "framework/updater/Updater.h"

namespace tovrek::framework {

// The slots beside the bundle at this path, resolved when it exists.
BundleSlots download_slots(std::filesystem::path const& bundle_dir);

// Brings slots.download to the whole archive at url. Stall and size limits are the settings'; the pace is the
// release's (its floor from the settings), shared with every other request of the release's fetch. A download cut
// short keeps what arrived for the next call, one over the size limit is removed. on_progress gets the bytes the
// file holds and the archive's size when the server said it.
std::expected<void, std::string> fetch_release(BundleSlots const& slots, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& version, DownloadProgress const& on_progress);

// A file being downloaded and the record of what it is fetched as.
struct DownloadFiles {
    std::filesystem::path file;
    std::filesystem::path record;
};

// Brings the file to the whole of what is at url, as fetch_release does for the archive; version is what a partial
// must have been fetched as to be continued.
std::expected<void, std::string> fetch_file(DownloadFiles const& files, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& version, DownloadProgress const& on_progress);

// Removes a file being downloaded with its record.
void discard_files(DownloadFiles const& files);

// Makes the complete download the ready release (its signature having verified). False when it cannot be renamed.
bool keep_as_ready(BundleSlots const& slots);

// The ready release of this address and version, kept from an earlier check or run, if there is one.
std::optional<std::filesystem::path> ready_release(BundleSlots const& slots, std::string const& url,
    std::string const& version);

// Removes the download in progress with its record.
void discard_download(BundleSlots const& slots);

// Removes the ready release with its record when it is of this version (any version when none is given).
void discard_ready(BundleSlots const& slots, std::optional<std::string> const& version = std::nullopt);

}
