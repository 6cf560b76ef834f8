#pragma once

#include <string_view>

namespace tovrek::framework {

// The custom URL scheme that serves the embedded pages: the application's own local origin.
inline constexpr std::string_view asset_scheme = "tovrek";
inline constexpr std::string_view asset_origin = "tovrek://localhost";
// The host under which the embedded pages are served over http(s): none, so no http(s) URL is ours.
inline constexpr std::string_view asset_host = "";

}
