#pragma once

// The release archive in its place beside the bundle (ReleasePlace.h): downloaded there, kept as the waiting release
// once its signature verified, and found again by the next check or after a restart. Every call here is made while
// the caller holds the place's lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadPace.h"
#include "framework/updater/fetch/DownloadProgress.h"
#include "framework/updater/fetch/ReleaseDownload.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/install/ReleasePlace.h"

namespace tovrek::framework {

// The slots beside the bundle at this path, resolved when it exists.
BundleSlots download_slots(std::filesystem::path const& bundle_dir);

// Brings place.download to the whole archive at url. Stall and size limits are the settings'; the pace is the
// release's, shared with every other request of the release's fetch. A download cut short keeps what arrived for the
// next call, one over the size limit is removed. on_progress gets the bytes the file holds and the archive's size
// when the server said it.
std::expected<void, std::string> fetch_release(ReleasePlace const& place, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, DownloadProgress const& on_progress);

// Makes the complete download the waiting release (its signature having verified). False when it cannot be renamed.
bool keep_as_ready(ReleasePlace const& place);

// The waiting archive of this address, kept from an earlier check or run, if there is one.
std::optional<std::filesystem::path> ready_release(ReleasePlace const& place, std::string const& url);

// Removes the download in progress with its record.
void discard_download(ReleasePlace const& place);

// Removes the waiting archive with its record.
void discard_ready(ReleasePlace const& place);

}
