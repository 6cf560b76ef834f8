#pragma once

#include <string>
#include <string_view>

namespace tovrek::framework {

// The custom URL scheme that serves the embedded pages: the application's own local origin.
inline constexpr std::string_view asset_scheme = "tovrek";
inline constexpr std::string_view asset_origin = "tovrek://localhost";
// The host under which the embedded pages are served over http(s): none, so no http(s) URL is ours.
inline constexpr std::string_view asset_host = "";

// The URL of an embedded asset ("index.html" gives "tovrek://localhost/index.html").
inline std::string asset_url(std::string_view path)
{
    return std::string(asset_origin) + "/" + std::string(path);
}

// A window's page as configured: an asset path, or a URL as it is.
inline std::string page_url(std::string const& url)
{
    if (url.find(':') != std::string::npos)
        return url;
    return asset_url(url);
}

// The page interface's channel to the shell: POST requests to this scheme, each carrying the marker header.
// Requests without the marker (forms, images, navigations, no-cors fetches) are refused, and the caller's origin
// is the Origin header that the web engine itself sets.
inline constexpr std::string_view command_scheme = "tovrek-ipc";
inline constexpr std::string_view command_endpoint = "tovrek-ipc://localhost";
inline constexpr std::string_view command_marker = "Tovrek-Call";

}
