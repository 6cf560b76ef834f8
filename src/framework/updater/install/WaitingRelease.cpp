#include "framework/updater/install/WaitingRelease.h"

#include <cstdio>
#include <sys/stat.h>

#include "framework/updater/fetch/DownloadRecord.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

void remove_file(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::uint64_t file_size_or_zero(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

}

BundleSlots download_slots(fs::path const& bundle_dir)
{
    std::error_code error;
    auto resolved = fs::canonical(bundle_dir, error);
    return BundleSlots(error ? bundle_dir : resolved);
}

std::expected<void, std::string> fetch_release(BundleSlots const& slots, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& version, DownloadProgress const& on_progress)
{
    return fetch_file({ slots.download, slots.download_record }, settings, pace, url, version, on_progress);
}

bool keep_as_ready(BundleSlots const& slots)
{
    // The record goes first: a ready file without it is never taken for a release.
    if (::rename(slots.download_record.c_str(), slots.ready_record.c_str()) != 0)
        return false;
    if (::rename(slots.download.c_str(), slots.ready.c_str()) != 0) {
        remove_file(slots.ready_record);
        return false;
    }
    return true;
}

std::optional<fs::path> ready_release(BundleSlots const& slots, std::string const& url, std::string const& version)
{
    auto record = read_download_record(slots.ready_record);
    if (!record || record->url != url || record->version != version || file_size_or_zero(slots.ready) == 0)
        return std::nullopt;
    return slots.ready;
}

void discard_download(BundleSlots const& slots)
{
    discard_files({ slots.download, slots.download_record });
}

void discard_ready(BundleSlots const& slots, std::optional<std::string> const& version)
{
    if (version) {
        auto record = read_download_record(slots.ready_record);
        if (!record || record->version != *version)
            return;
    }
    remove_file(slots.ready_record);
    remove_file(slots.ready);
}

}
