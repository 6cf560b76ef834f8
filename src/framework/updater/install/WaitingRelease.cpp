/*
 * Moves a release archive through two pairs of names in its folder: fetched under the download
 * names, then renamed to the ready names, where a later call finds it by address and version.
 * Archive and record change names together, and the record is what makes a ready archive count.
 */
#include "framework/updater/install/WaitingRelease.h"

#include <cstdio>
#include <sys/stat.h>

#include "framework/updater/fetch/DownloadRecord.h"
#include "framework/updater/install/FaultPoint.h"
#include "support/DurableFile.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

BundleSlots download_slots(fs::path const& bundle_dir)
{
    std::error_code error;
    auto resolved = fs::canonical(bundle_dir, error);
    return BundleSlots(error ? bundle_dir : resolved);
}

std::expected<void, std::string> fetch_release(ReleasePlace const& place, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, DownloadProgress const& on_progress)
{
    return fetch_file({ place.download, place.download_record }, settings, pace, url, place.version, on_progress);
}

bool keep_as_ready(ReleasePlace const& place)
{
    // The record goes first: a ready file without it is never taken for a release.
    if (::rename(place.download_record.c_str(), place.ready_record.c_str()) != 0)
        return false;
    fault_point();
    if (::rename(place.download.c_str(), place.ready.c_str()) != 0) {
        // Otherwise the new record would vouch for an older archive still lying under the ready
        // name.
        remove_file(place.ready_record);
        return false;
    }
    fault_point();
    sync_folder(place.folder);
    return true;
}

std::optional<fs::path> ready_release(ReleasePlace const& place, std::string const& url)
{
    auto record = read_download_record(place.ready_record);
    // Address and version must both match, so an archive kept for an earlier offer is not handed
    // out for a newer one.
    if (!record || record->url != url || record->version != place.version || regular_file_size(place.ready) == 0)
        return std::nullopt;
    return place.ready;
}

void discard_download(ReleasePlace const& place)
{
    discard_files({ place.download, place.download_record });
}

void discard_ready(ReleasePlace const& place)
{
    // Record first: if the run stops between the two removals, the archive left behind no longer
    // counts as ready.
    remove_file(place.ready_record);
    remove_file(place.ready);
}

}
