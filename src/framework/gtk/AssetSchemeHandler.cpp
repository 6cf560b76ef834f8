/*
 * Answers web view requests from a map of assets held in memory. The request's path becomes a key
 * of the map; a hit is streamed back with its media type and headers, and anything else ends in a
 * not-found error. The response streams read the map's bytes in place, so the map must not change
 * while requests are served.
 */
#include "framework/gtk/AssetSchemeHandler.h"

#include <webkit2/webkit2.h>

#include "framework/AssetScheme.h"
#include "framework/Log.h"
#include "framework/gtk/GObjectPtr.h"

namespace tovrek::framework::gtk {

AssetSchemeHandler::AssetSchemeHandler(std::map<std::string, std::string, std::less<>> assets, std::optional<std::string> csp)
    : m_assets(std::move(assets))
    , m_csp(std::move(csp))
{
}

std::string_view AssetSchemeHandler::content_type(std::string_view path)
{
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    // The first matching ending wins. The dot is part of it, so "app.mjs" does not match ".js" and
    // the order does not matter. Case counts: "LOGO.PNG" falls through to
    // application/octet-stream.
    static constexpr Type types[] = {
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },
        { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },
        { ".woff", "font/woff" },
        { ".woff2", "font/woff2" },
        { ".ttf", "font/ttf" },
        { ".txt", "text/plain" },
    };
    for (auto const& type : types)
        if (path.ends_with(type.extension))
            return type.type;
    return "application/octet-stream";
}

void AssetSchemeHandler::handle(WebKitURISchemeRequest* request) const
{
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // The closing slash makes the origin match as a whole, so a host that merely begins with the
    // same letters finds nothing.
    std::string prefix = std::string(asset_origin) + "/";
    // Keys carry no leading slash: "/app.js" and "//app.js" both look up "app.js", and "/" ends up
    // as index.html.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.empty())
        path = "index.html";

    auto asset = uri.starts_with(prefix) ? m_assets.find(path) : m_assets.end();
    if (asset == m_assets.end()) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "There is no asset at %s", uri.data()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }

    auto const& bytes = asset->second;
    // The map lives as long as the handler, which outlives every web view of the context.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
    // A string_view need not end in a null, which the C calls below require, hence the copy.
    std::string type(content_type(path));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Text types name their encoding, as in "text/css; charset=utf-8"; others, such as image/png,
    // go out unchanged.
    soup_message_headers_append(headers, "Content-Type", (type.starts_with("text/") ? type + "; charset=utf-8" : type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The policy goes with every asset found, not only with HTML pages.
    if (m_csp)
        soup_message_headers_append(headers, "Content-Security-Policy", m_csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}
