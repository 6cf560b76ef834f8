#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tovrek::framework {

// How far a download is: the bytes received of the archive (a continued download counts what it had), and its
// size once the server said it.
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

}
