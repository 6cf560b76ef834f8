#pragma once

// The release archive beside the bundle: downloaded into one slot, kept as the ready release once its signature
// verified, and found again by the next check or after a restart.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadPace.h"
#include "framework/updater/fetch/DownloadProgress.h"
#include "framework/updater/fetch/ReleaseDownload.h"
#include "framework/updater/install/BundleSlots.h"

namespace tovrek::framework {

// The slots beside the bundle at this path, resolved when it exists.
BundleSlots download_slots(std::filesystem::path const& bundle_dir);

// Brings slots.download to the whole archive at url. Stall and size limits are the settings'; the pace is the
// release's (its floor from the settings), shared with every other request of the release's fetch. A download cut
// short keeps what arrived for the next call, one over the size limit is removed. on_progress gets the bytes the
// file holds and the archive's size when the server said it.
std::expected<void, std::string> fetch_release(BundleSlots const& slots, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& version, DownloadProgress const& on_progress);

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
