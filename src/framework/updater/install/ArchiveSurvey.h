#pragma once

// A first pass over a release archive that writes nothing: it counts the entries, adds up the file sizes the
// headers declare and reads the bundle's description, so that an archive that would unpack into far more than a
// bundle is refused before anything reaches the disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/release/BundleDescription.h"

namespace tovrek::framework {

struct ArchiveSurvey {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    // The release's own description of itself (lib/tovrek/bundle.json), signed with the archive: when there is one,
    // every entry the unpack writes must be one it lists. An archive without one is unpacked within the limits
    // alone, and then refused as not being a bundle.
    std::optional<BundleDescription> description;
};

// How much of an archive file libarchive reads at a time: memory stays this small whatever the release's size.
inline constexpr std::size_t archive_block_size = 64 * 1024;

// Reads the open archive file from its start. Fails with a short reason, naming entries relative to the bundle:
// the archive cannot be read, goes over a limit, or holds more entries than its description lists.
std::expected<ArchiveSurvey, std::string> survey_archive(int archive_fd, UnpackLimits const& limits);

}
