#pragma once

// The second pass of an archive install: writes the archive's entries into a fresh folder, refusing whatever could
// reach outside it or was not signed as part of the bundle.

#include <expected>
#include <optional>
#include <string>

#include <archive.h>

#include "framework/updater/release/BundleDescription.h"

namespace tovrek::framework {

// Writes every entry of the open archive below the folder root (a descriptor, borrowed), dropping the archive's one
// top-level folder. Refuses absolute paths, ".." components, paths through links, links that lead outside, hard
// links, special files, entries twice, and entries the description does not list; group and other write,
// set-id and sticky bits are dropped, and folders get their modes once their contents are written. Fails with the
// reason, naming entries relative to the bundle, never where the bundle is.
std::expected<void, std::string> unpack_archive(archive* reader, int root,
    std::optional<BundleDescription> const& description);

}
