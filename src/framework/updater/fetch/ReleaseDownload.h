#pragma once

// A release file fetched to disk (never into memory), continued where it stopped by the next check, in this run or
// after a restart.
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

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadPace.h"
#include "framework/updater/fetch/DownloadProgress.h"

namespace tovrek::framework {

// A file being downloaded and the record of what it is fetched as.
struct DownloadFiles {
    std::filesystem::path file;
    std::filesystem::path record;
};

// Brings the file to the whole of what is at url, continuing a partial as described above; version is what a
// partial must have been fetched as to be continued. Stall and size limits are the settings'; the pace is shared by
// every request of one release. The caller holds the lock of the folder the files are in (ReleasePlace.h), so that
// no one else writes them meanwhile; a file that is not continued is made anew, exclusively.
std::expected<void, std::string> fetch_file(DownloadFiles const& files, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& version, DownloadProgress const& on_progress);

// Removes a file being downloaded with its record.
void discard_files(DownloadFiles const& files);

}
