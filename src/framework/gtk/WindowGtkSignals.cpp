// What the web view of a window tells it: navigations to decide, new windows asked for, the stages of a load, a
// print request, and the end of its web process.

#include "framework/gtk/WindowGtk.h"

#include <algorithm>
#include <utility>

#include <webkit2/webkit2.h>

#include "framework/Log.h"
#include "framework/gtk/DownloadsGtk.h"

namespace tovrek::framework::gtk {

namespace {

// The main resource came from a successful answer. The web view's own error page is not an answer of the server:
// it has no status, and neither has a page whose answer never arrived.
bool answered_successfully(WebKitWebView* web_view)
{
    char const* uri = webkit_web_view_get_uri(web_view);
    auto* resource = webkit_web_view_get_main_resource(web_view);
    auto* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    if (!uri || !response)
        return false;
    std::string_view address = uri;
    if (!address.starts_with("http:") && !address.starts_with("https:"))
        return true;
    auto status = webkit_uri_response_get_status_code(response);
    return status >= 200 && status <= 299;
}

std::string uri_of(WebKitNavigationAction* action)
{
    auto* request = webkit_navigation_action_get_request(action);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

Navigation new_window(WebKitNavigationAction* action)
{
    return { uri_of(action), webkit_navigation_action_is_user_gesture(action) ? Initiator::User : Initiator::Page,
        Redirect::No };
}

}

Initiator WindowGtk::initiator_of(WebKitNavigationAction* action, std::string const& uri)
{
    if (webkit_navigation_action_is_user_gesture(action))
        return Initiator::User;
    if (webkit_navigation_action_is_redirect(action))
        return Initiator::Page;
    auto own = std::find(m_own_loads.begin(), m_own_loads.end(), uri);
    if (own == m_own_loads.end())
        return Initiator::Page;
    m_own_loads.erase(own);
    return Initiator::Shell;
}

int WindowGtk::on_decide_policy(WebKitWebView*, void* raw_decision, int type, WindowGtk* self)
{
    auto* decision = WEBKIT_POLICY_DECISION(raw_decision);
    switch (static_cast<WebKitPolicyDecisionType>(type)) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Asked for the main frame and for subframes alike; the two cannot be told apart reliably here.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        Navigation navigation { uri_of(action), self->initiator_of(action, uri_of(action)),
            webkit_navigation_action_is_redirect(action) ? Redirect::Yes : Redirect::No };
        if (navigation.initiator == Initiator::User) {
            self->m_downloads->note_user_navigation(navigation.url);
            self->m_crashing.user_acted();
        }
        if (navigation.initiator == Initiator::Page && self->m_crashing.barred(navigation.url)) {
            if (!std::exchange(self->m_told_barred, true))
                log::framework().warn("a navigation was refused: loading it took the page's process down before");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        bool allowed = !self->m_hooks.on_navigation || self->m_hooks.on_navigation(navigation);
        if (allowed) {
            self->m_crashing.allowed(navigation);
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (self->m_hooks.on_new_window)
            self->m_hooks.on_new_window(new_window(action));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

void* WindowGtk::on_create(WebKitWebView*, void* action, WindowGtk* self)
{
    // window.open() arrives here only; no window is ever opened for it.
    if (self->m_hooks.on_new_window)
        self->m_hooks.on_new_window(new_window(static_cast<WebKitNavigationAction*>(action)));
    return nullptr;
}

void WindowGtk::on_load_changed(WebKitWebView* web_view, int event, WindowGtk* self)
{
    switch (static_cast<WebKitLoadEvent>(event)) {
    case WEBKIT_LOAD_STARTED: {
        char const* uri = webkit_web_view_get_uri(web_view);
        bool error_page = !self->m_failed_uri.empty() && uri && self->m_failed_uri == uri;
        self->m_load = error_page ? Load::Failed : Load::Started;
        if (!error_page)
            self->m_failed_uri.clear();
        self->m_crashing.main_frame_started();
        break;
    }
    case WEBKIT_LOAD_COMMITTED:
        // Whatever of ours was still to be asked about has been replaced by the page that came now.
        self->m_own_loads.clear();
        self->m_crashing.main_frame_settled();
        if (char const* uri = webkit_web_view_get_uri(web_view))
            self->m_shown_uri = uri;
        if (self->m_load == Load::Started)
            self->m_load = Load::Committed;
        if (self->m_events.load_committed)
            self->m_events.load_committed();
        break;
    case WEBKIT_LOAD_FINISHED:
        self->m_crashing.main_frame_settled();
        if (self->m_load == Load::Committed && answered_successfully(web_view) && self->m_events.page_shown)
            self->m_events.page_shown();
        self->m_load = Load::None;
        if (self->m_events.load_finished)
            self->m_events.load_finished();
        break;
    default:
        break;
    }
}

int WindowGtk::on_load_failed(WebKitWebView*, int, char* uri, void*, WindowGtk* self)
{
    // The web view then shows an error page of its own at the same address, with load events of its own: the
    // failure sticks until a load of another address starts.
    self->m_load = Load::Failed;
    self->m_failed_uri = uri ? uri : "";
    self->m_crashing.main_frame_settled(); // a download the main frame turned into ends its load this way too
    return FALSE;
}

int WindowGtk::on_print(WebKitWebView*, void*, WindowGtk* self)
{
    // The engine's own handler would run a modal panel in a nested loop; ours does not block.
    if (self->m_events.print_requested)
        self->m_events.print_requested();
    return TRUE;
}

void WindowGtk::on_web_process_terminated(WebKitWebView*, int reason, WindowGtk* self)
{
    // A process killed from outside reads as a crash too.
    std::string text;
    switch (static_cast<WebKitWebProcessTerminationReason>(reason)) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        text = "its process ran out of memory";
        break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        text = "its process was ended on request";
        break;
    default:
        text = "its process crashed or was killed";
        break;
    }
    auto during = self->m_crashing.process_ended();
    if (during == EndedDuring::PageNavigation)
        log::framework().warn("a navigation the page started took its process down; the window refuses it until the "
                              "user acts in the page");
    if (self->m_events.page_ended)
        self->m_events.page_ended(text, during);
}

}
