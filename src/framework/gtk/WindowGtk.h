#pragma once

// One native window with its web view, built from a configuration entry. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/Config.h"
#include "framework/CrashingNavigations.h"
#include "framework/Platform.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _WebKitWebView WebKitWebView;

namespace tovrek::framework::gtk {

class DownloadsGtk;
class WebEngine;

class WindowGtk {
public:
    // What the window reports to its owner.
    struct Events {
        std::function<bool()> close_requested; // true prevents the close
        std::function<void()> load_committed;  // a new page replaced the old one
        std::function<void()> load_finished;
        std::function<void()> page_shown;      // a load committed and finished without failing, from a 2xx answer
        std::function<void()> print_requested; // the page called window.print(), or Ctrl+P was pressed
        // Its web process ended; the view shows nothing.
        std::function<void(std::string const& reason, EndedDuring during)> page_ended;
        std::function<void()> destroyed;       // the window is gone; the owner may drop this object later
    };

    WindowGtk(WebEngine& engine, WindowConfig const& config, WindowHooks hooks, Events events,
        std::span<std::uint8_t const> icon);
    ~WindowGtk(); // destroys the window if it is still there, without reporting anything
    WindowGtk(WindowGtk const&) = delete;
    WindowGtk& operator=(WindowGtk const&) = delete;

    std::string const& label() const { return m_label; }
    GtkWindow* window() const { return m_window; }
    WebKitWebView* web_view() const { return m_web_view; }

    void load(std::string const& url);
    // Loads again the page the view last showed: once its web process has ended, the view may not know it any more.
    void reload_shown();
    void evaluate(std::string const& script);

    // Asks the window to close as its close button would: the close request comes first and may keep it open.
    void request_close();

    // The serialised origin of the page the web view shows ("" when it has none).
    std::string page_origin() const;

private:
    static int on_decide_policy(WebKitWebView*, void* decision, int type, WindowGtk* self);
    static void* on_create(WebKitWebView*, void* action, WindowGtk* self);
    static void on_load_changed(WebKitWebView*, int event, WindowGtk* self);
    static int on_load_failed(WebKitWebView*, int event, char* uri, void* error, WindowGtk* self);
    static int on_print(WebKitWebView*, void* operation, WindowGtk* self);
    static void on_web_process_terminated(WebKitWebView*, int reason, WindowGtk* self);
    static int on_delete_event(GtkWindow*, void* event, WindowGtk* self);
    static void on_destroy(GtkWindow*, WindowGtk* self);

    void disconnect();
    Initiator initiator_of(WebKitNavigationAction* action, std::string const& uri);

    std::string m_label;
    WindowHooks m_hooks;
    Events m_events;
    GtkWindow* m_window = nullptr;     // a reference of our own, so the pointer stays valid until we go
    WebKitWebView* m_web_view = nullptr; // owned by the window
    std::string m_shown_uri; // the last page that replaced the one before it
    // Our own loads whose navigation the web view has not asked about yet: they are the shell's, not the page's.
    std::vector<std::string> m_own_loads;
    std::unique_ptr<DownloadsGtk> m_downloads;
    CrashingNavigations m_crashing; // what the main frame has under way when the web process ends
    bool m_told_barred = false; // a page that keeps trying writes one line
    enum class Load { None, Started, Committed, Failed };
    Load m_load = Load::None; // how far the main frame's current load has come
    std::string m_failed_uri; // the address of the last failed load, until a load of another one starts
    bool m_destroyed = false;
};

}
