#pragma once

// Serves the embedded assets under the asset scheme (tovrek://localhost/<path>).

#include <map>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace tovrek::framework::gtk {

class AssetSchemeHandler {
public:
    AssetSchemeHandler(std::map<std::string, std::string, std::less<>> assets, std::optional<std::string> csp);

    void handle(WebKitURISchemeRequest* request) const;

    // The media type for an asset path, from its extension.
    static std::string_view content_type(std::string_view path);

private:
    std::map<std::string, std::string, std::less<>> m_assets;
    std::optional<std::string> m_csp;
};

}
