#pragma once

// Each offered release works in a folder of its own beside the bundle, named for its version
// (".Tovrek.release-2.7.0"): its archive being downloaded or waiting verified, the objects of its changed files, the
// tree assembled from them with the signed index it was checked against. A newer offer never writes where an older
// one waits, so a verified release stays installable until a newer one is verified in turn.
//
// A process writes in a place, continues what lies there, installs from it or removes it only while it holds the
// place's lock (an exclusive flock on the folder). The lock is what ties a partial file to its writer: whoever holds
// it is the only one writing, so a partial found under it is continued by nobody else.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/updater/install/BundleSlots.h"
#include "support/FileDescriptor.h"

namespace tovrek::framework {

struct ReleasePlace {
    ReleasePlace(BundleSlots const& slots, std::string version);

    std::string version;
    std::filesystem::path folder;
    std::filesystem::path download;        // the archive being downloaded
    std::filesystem::path download_record; // what it is fetched as (DownloadRecord.h)
    std::filesystem::path ready;           // the archive once its signature verified
    std::filesystem::path ready_record;
    std::filesystem::path objects;         // the changed files' objects
    std::filesystem::path assembling;      // a tree being put together
    std::filesystem::path assembled;       // the tree once it matched its signed index
    std::filesystem::path index;           // the signed index's bytes the assembled tree was checked against
};

// Whether a version may name a folder: a semantic version's characters only.
bool valid_place_version(std::string const& version);

class PlaceLock {
public:
    enum class Make { Yes, No };

    // Waits until this process alone holds the place, making its folder first when asked (a folder of this user,
    // never a link). Fails when the folder cannot be made or opened.
    static std::expected<PlaceLock, std::string> take(ReleasePlace const& place, Make make);

    // Holds the existing place only when nobody else does.
    static std::optional<PlaceLock> try_take(ReleasePlace const& place);

private:
    explicit PlaceLock(FileDescriptor fd)
        : m_fd(std::move(fd))
    {
    }
    FileDescriptor m_fd;
};

// The places beside the bundle.
std::vector<ReleasePlace> release_places(BundleSlots const& slots);

// Whether the place holds a release waiting to be installed: a verified archive with its record, or an assembled
// tree with its index.
bool holds_waiting_release(ReleasePlace const& place);

// When anything in the place last changed.
std::optional<std::chrono::system_clock::time_point> last_change(ReleasePlace const& place);

// Removes each place that `pick` names, renamed away first (one step) and only while nobody else holds it: a place
// a restart installs from, or another thread writes in, stays.
void discard_places(BundleSlots const& slots, std::function<bool(ReleasePlace const&)> const& pick);

}
