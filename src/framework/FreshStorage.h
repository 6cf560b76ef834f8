#pragma once

// The web view's storage starts empty at every run. The engine's page is served from a port that is new at each
// start, and its origin with it: what a page stored in one run is never seen again, and kept, it would only pile up.
// So what an earlier run (or an earlier version) left is set aside at once, by a rename, and removed in the
// background, so that the window does not wait for it. A page's share of the disk is bounded as well.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrek::framework {

// Makes `storage` an empty private folder (mode 0700) for this run. What was in it, what `old_places` hold and
// whatever an earlier start set aside but did not finish removing go away in the background. Returns a line for the
// log when something could not be done (the run then uses the folder as it is).
std::optional<std::string> start_empty(std::filesystem::path const& storage,
    std::vector<std::filesystem::path> const& old_places);

// What pages may store, in bytes: per origin and all together.
inline constexpr std::uintmax_t storage_per_origin = 64ull * 1024 * 1024;
inline constexpr std::uintmax_t storage_in_total = 256ull * 1024 * 1024;

// The share of a volume of `volume` bytes that `bytes` are, as the web engine takes its storage limits; a volume
// whose size is unknown (0) gets a share that still stops a runaway page on any disk.
double share_of_volume(std::uintmax_t bytes, std::uintmax_t volume);

}
