#pragma once

// The page interface's channel to the shell: POST requests under the command scheme. It establishes who calls
// (the window that owns the web view, and the Origin header the web engine set for the calling frame), refuses
// what the permission table does not admit, and only then hands the call on. The web engine sends no CORS
// preflight to a custom scheme, so nothing may act before this check.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/Hooks.h"
#include "framework/LogThrottle.h"
#include "framework/PageCall.h"
#include "framework/Permissions.h"
#include "framework/gtk/GObjectPtr.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebView WebKitWebView;

namespace tovrek::framework::gtk {

struct Caller {
    std::string window;
    std::string origin;
    WebKitWebView* web_view = nullptr;
    // Settles a call whose handler answered CommandReply::later(). Main thread.
    std::function<void(CommandReply const&)> settle;
};

class CommandChannel {
public:
    using WindowOf = std::function<std::optional<std::string>(WebKitWebView*)>;
    // Handles an admitted call on the main thread and says how it settles.
    using Handler = std::function<CommandReply(Caller const&, PageCall const&)>;

    CommandChannel(Permissions permissions, WindowOf window_of, Handler handler);

    void handle(WebKitURISchemeRequest* request);

    // Lets go of the calls that were never to be answered or not answered yet (the web views are gone by then).
    void release_pending()
    {
        m_pending.clear();
        m_later.clear();
    }

    static constexpr std::string_view not_allowed = "not allowed";

private:
    Permissions m_permissions;
    WindowOf m_window_of;
    Handler m_handler;
    LogThrottle m_refusals { "refused" }; // a page may call as often as it likes
    struct LaterCall;

    std::vector<GObjectPtr<WebKitURISchemeRequest>> m_pending;
    std::vector<std::shared_ptr<LaterCall>> m_later; // calls to be settled afterwards; answered ones are dropped
};

}
