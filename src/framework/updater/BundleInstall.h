#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tovrek::framework {

// Puts the release in a gzip-compressed tar archive in place of the bundle folder, all or nothing.
//
// Every entry must lie under the archive's one top-level folder, which stands for the bundle and is dropped from
// the paths. The archive is unpacked into a fresh folder beside the bundle (same file system), refusing absolute
// paths, ".." components, links that lead outside the bundle, hard links, and device, pipe, socket and other
// special files; permissions are kept apart from set-user-id and set-group-id. Only a complete unpack is
// exchanged with the bundle in one step, so the bundle is at every moment either wholly old or wholly new; the
// old tree is then removed. On any failure the bundle is left as it was and the partial folder is removed.
std::expected<void, std::string> install_bundle(std::span<std::uint8_t const> archive, std::filesystem::path const& bundle_dir);

}
