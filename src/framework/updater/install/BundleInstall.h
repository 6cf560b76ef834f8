#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/updater/install/ArchiveSurvey.h"

namespace tovrek::framework {

// What an install replaces and what it must be replaced with.
struct BundleTarget {
    std::filesystem::path bundle_dir;
    std::string product;    // "Tovrek": the first word of the new shell's `--version` line
    std::string identifier; // both bundle descriptions must name it
    std::string platform;   // "linux-x86_64": both bundle descriptions must name it
    std::string version;    // the release's version: the new bundle's description and shell must name it
    UnpackLimits limits {};  // how much the release may unpack into
};

// What vouches for a release, asked again by the install just before it uses the release: over the open archive
// file that it then unpacks (from its start), or over the tree once it lies under the install's own name. Either
// fails with the reason.
struct ReleaseSeal {
    std::function<std::expected<void, std::string>(int archive_fd)> archive;
    std::function<std::expected<void, std::string>(std::filesystem::path const& tree)> tree;
};

// The bundle folder, resolved, when it may be replaced: a bundle of this identifier and platform whose description
// owns everything in it. Otherwise the failure text for the user; nothing is touched either way.
std::expected<std::filesystem::path, std::string> replaceable_bundle(BundleTarget const& target);

// Puts the release in a gzip-compressed tar archive file in place of the bundle folder, all or nothing.
//
// Only the bundle's running copy installs (BundleLock.h). The seal's archive check runs first, over the descriptor
// that is then unpacked. Then the archive is read through without writing (see survey_archive): more entries or bytes than the limits
// allow, more entries than its description lists, or no description, and it is refused before anything is written.
// Every entry must lie under the archive's one top-level folder, which stands for the bundle and is dropped from
// the paths, and must be listed in the release's description. The archive is unpacked into a fresh folder beside the bundle (same file system), refusing absolute
// paths, ".." components, links that lead outside the bundle, hard links, and device, pipe, socket and other
// special files. Group and other write bits, set-user-id, set-group-id and sticky bits are dropped; folders keep
// owner access and get their modes once their contents are written. The unpacked tree must be a bundle of the same
// identifier and platform at the release's version, and its shell must answer `--version` with that version. It is
// flushed to disk and then exchanged with the bundle in one step; the old tree is kept beside it as the previous
// version until the new one confirms it has started (see BundleSlots.h). On any failure the bundle is left as it
// was and the unpacking folder is removed. The archive is opened once and read in pieces by both passes, so memory
// does not grow with its size, and a file renamed over it meanwhile changes nothing. The bundle lock (BundleLock.h) is held throughout. Failure texts name
// entries relative to the bundle, never absolute paths of this machine: they reach the page.
std::expected<void, std::string> install_bundle(std::filesystem::path const& archive, BundleTarget const& target,
    ReleaseSeal const& seal);

// Puts a complete release tree beside the bundle (on the same file system, its description listing everything in
// it) in place of the bundle with the same steps as install_bundle after its unpacking: the tree is taken as the
// unpacking folder, the seal's tree check runs over it there, its description and shell are checked, it is flushed
// and exchanged, the old tree kept as the previous version. A tree that is refused is put back where it was.
std::expected<void, std::string> install_bundle_tree(std::filesystem::path const& tree, BundleTarget const& target,
    ReleaseSeal const& seal);

}
