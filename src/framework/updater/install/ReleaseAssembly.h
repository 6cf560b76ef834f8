#pragma once

// A release put together beside the bundle from its signed index instead of unpacked from its archive: every file
// whose content the running bundle holds (by hashing its files as they are on disk) is copied from there, a reflink
// where the file system allows; only the others are downloaded into the release's place (continued like the archive
// when cut): a delta when the index offers one against a content the bundle holds, else the zstd-compressed object.
// Each is checked by its SHA-256 as it is made; a delta that fails leaves its file to the object, with one WARN
// line. The finished tree is checked against the index, entry by entry, before it counts as the downloaded release.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadPace.h"
#include "framework/updater/fetch/DownloadProgress.h"
#include "framework/updater/install/ReleasePlace.h"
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

// Assembles the offered release in its place (ReleasePlace.h, whose lock the caller holds) from the running bundle
// and the objects: built in place.assembling, checked, then kept as place.assembled with the index's bytes in
// place.index. A tree assembled in an earlier run from the same index is taken again when it still matches. Returns
// the checked tree; otherwise why not (the caller then downloads the archive). on_progress gets the bytes
// downloaded so far, the index's included, and their total once the index gives each object's size. Nothing is left
// of a tree that failed; objects that arrived are kept for the next try, a damaged one is removed. The objects are
// fetched at the release's pace.
std::expected<std::filesystem::path, AssemblyRefusal> assemble_release(ReleasePlace const& place,
    std::filesystem::path const& bundle, UpdaterSettings const& settings, DownloadPace& pace, MinisignKey const& key,
    IndexOffer const& offer, IndexExpectation const& expected, DownloadProgress const& on_progress);

// Whether the tree holds exactly the index's entries: each of its kind and install mode, each file of its size and
// SHA-256 as it is on disk now, each link with its target, none missing, none more. Otherwise what differs first.
std::expected<void, std::string> check_release_tree(std::filesystem::path const& tree, ReleaseIndex const& index);

// The install's last word on an assembled tree: the index kept with it verifies again against the offer's signature
// and names this release, and the tree matches it (check_release_tree).
std::expected<void, std::string> check_waiting_tree(std::filesystem::path const& tree,
    std::filesystem::path const& index_file, MinisignKey const& key, std::string_view signature,
    IndexExpectation const& expected);

}
