#pragma once

// A release put together beside the bundle from its signed index instead of unpacked from its archive: every file
// whose content the running bundle holds (by hashing its files as they are on disk) is copied from there, a reflink
// where the file system allows; only the others are downloaded, each as its zstd-compressed object into
// .Tovrek.objects (continued like the archive when cut), unpacked while its SHA-256 is checked. The finished tree
// is checked against the index, entry by entry, before it counts as the downloaded release.

#include <expected>
#include <filesystem>
#include <string>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadPace.h"
#include "framework/updater/fetch/DownloadProgress.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/release/Manifest.h"
#include "framework/updater/release/Minisign.h"
#include "framework/updater/release/ReleaseIndex.h"

namespace tovrek::framework {

// When the files to download add up to more than this share of the release's files, the archive is cheaper.
inline constexpr unsigned max_assembly_percent = 60;

// Why a release was not assembled: a failure, or changed files too large a share for assembling to be worth it.
struct AssemblyRefusal {
    std::string reason;
    bool failed = true;
};

// Assembles the offered release into slots.assembled from the running bundle at slots.bundle and the objects.
// Returns the checked tree; otherwise why not (the caller then downloads the archive). on_progress gets the bytes
// downloaded so far, the index's included; the total stays unknown. Nothing is left of a tree that failed; objects
// that arrived are kept for the next try, a damaged one is removed. The objects are fetched at the release's pace.
std::expected<std::filesystem::path, AssemblyRefusal> assemble_release(BundleSlots const& slots,
    UpdaterSettings const& settings, DownloadPace& pace, MinisignKey const& key, IndexOffer const& offer, IndexExpectation const& expected,
    DownloadProgress const& on_progress);

// Whether the tree holds exactly the index's entries: each of its kind and install mode, each file of its size and
// SHA-256 as it is on disk now, each link with its target. Otherwise what differs first.
std::expected<void, std::string> check_release_tree(std::filesystem::path const& tree, ReleaseIndex const& index);

// Removes the assembled tree and the objects: the release is installed or no longer offered.
void discard_assembly(BundleSlots const& slots);

}
