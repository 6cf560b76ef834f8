#pragma once

// The web engine's shared parts: the web context with its persistent website data, the asset scheme and the
// command channel registered on it, and the page interface script. One per application.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/Context.h"
#include "framework/gtk/AssetSchemeHandler.h"
#include "framework/gtk/CommandChannel.h"
#include "framework/gtk/GObjectPtr.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tovrek::framework::gtk {

class WebEngine {
public:
    // Website data lives in $XDG_DATA_HOME/tovrek/webview, emptied at each start (what an earlier version kept in
    // $XDG_DATA_HOME/<identifier> goes too), within a quota; the cache in $XDG_CACHE_HOME/tovrek, moved there once
    // from $XDG_CACHE_HOME/<identifier>.
    WebEngine(Context const& context, std::unique_ptr<CommandChannel> channel);
    ~WebEngine();

    // The context for a window: the persistent one, or a private one that keeps nothing between runs.
    WebKitWebContext* context(bool ephemeral);

    // A content manager that places the page interface on every top-level page (when the configuration wants it).
    GObjectPtr<WebKitUserContentManager> make_content_manager() const;

    CommandChannel& channel() { return *m_channel; }

private:
    GObjectPtr<WebKitWebContext> make_context(bool ephemeral);

    std::string m_identifier;
    bool m_page_interface = true;
    AssetSchemeHandler m_assets;
    std::unique_ptr<CommandChannel> m_channel;
    GObjectPtr<WebKitWebContext> m_persistent;
    GObjectPtr<WebKitWebContext> m_ephemeral;
};

}
