/*
 * Builds a top-level window around one web view, carries out the owner's calls on it and reports
 * back through the Events callbacks. load() notes each address in m_own_loads, which the
 * navigation handler uses to tell the shell's loads from the page's, while m_shown_uri holds the
 * committed page for reload_shown() and page_origin(). The window can go first, through
 * on_destroy, or be taken down by the destructor; m_destroyed tells the two apart and turns later
 * calls into no-ops, because the web view goes with the window.
 */
#include "framework/gtk/WindowGtk.h"

#include <utility>

#include <webkit2/webkit2.h>

#include "framework/AssetScheme.h"
#include "framework/Log.h"
#include "framework/gtk/ContextMenuGtk.h"
#include "framework/gtk/DownloadsGtk.h"
#include "framework/gtk/GObjectPtr.h"
#include "framework/gtk/ShortcutsGtk.h"
#include "framework/gtk/WebEngine.h"
#include "framework/gtk/WindowBackgroundGtk.h"

namespace tovrek::framework::gtk {

namespace {

void apply_size(GtkWindow* window, WindowConfig const& config)
{
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry geometry {};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = config.min_width.value_or(0);
        geometry.min_height = config.min_height.value_or(0);
        hints |= GDK_HINT_MIN_SIZE;
    }
    // One hint covers both dimensions, so the side left unset needs a neutral value. With only
    // max_width 800, the height limit becomes G_MAXSHORT (32767); a zero would be taken as a limit
    // too. For minimums, zero is the neutral value.
    if (config.max_width || config.max_height) {
        geometry.max_width = config.max_width.value_or(G_MAXSHORT);
        geometry.max_height = config.max_height.value_or(G_MAXSHORT);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void apply_icon(GtkWindow* window, std::span<std::uint8_t const> icon)
{
    constexpr int side = 32;
    // Raw RGBA of 32 by 32 pixels, 4096 bytes. Any other size, an empty span included, leaves the
    // window without an icon of its own.
    if (icon.size() != side * side * 4)
        return;
    // g_bytes_new copies the pixels, so the caller's span need not outlive this call; the pixbuf
    // holds its own reference to the copy.
    auto* bytes = g_bytes_new(icon.data(), icon.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf.get());
}

}

WindowGtk::WindowGtk(WebEngine& engine, WindowConfig const& config, WindowHooks hooks, Events events,
    std::span<std::uint8_t const> icon)
    : m_label(config.label)
    , m_hooks(std::move(hooks))
    , m_events(std::move(events))
{
    auto content = engine.make_content_manager();
    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
    // Measured with the engine page shown under a headless X server: about 210 MB of PSS for the shell and its
    // web engine processes without acceleration, about 315 MB with the default policy; the pages need none.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The context and content manager can only be set while the view is constructed, which is why
    // they are passed as properties here.
    m_web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", engine.context(config.incognito),
        "user-content-manager", content.get(),
        "settings", settings,
        nullptr));
    g_object_unref(settings);

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref(m_window);
    gtk_window_set_title(m_window, config.title.c_str());
    apply_size(m_window, config);
    gtk_window_set_position(m_window, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_resizable(m_window, config.resizable);
    gtk_window_set_deletable(m_window, config.closable);
    gtk_window_set_decorated(m_window, config.decorations);
    gtk_window_set_keep_above(m_window, config.always_on_top);
    gtk_window_set_keep_below(m_window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(m_window, config.skip_taskbar);
    gtk_window_set_accept_focus(m_window, config.focusable);
    gtk_window_set_focus_on_map(m_window, config.focus);
    if (config.visible_on_all_workspaces)
        gtk_window_stick(m_window);
    if (config.maximized)
        gtk_window_maximize(m_window);
    if (config.fullscreen)
        gtk_window_fullscreen(m_window);
    // The visual has to be chosen before the window is realized, so this comes ahead of showing
    // it. The zeroed colour has alpha 0, and app-paintable keeps GTK from drawing the theme's
    // background. Transparency wins over a configured background colour.
    if (config.transparent) {
        if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(m_window))))
            gtk_widget_set_visual(GTK_WIDGET(m_window), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(m_window), TRUE);
        GdkRGBA clear {};
        webkit_web_view_set_background_color(m_web_view, &clear);
    } else if (config.background_color) {
        paint_background(m_window, m_web_view, *config.background_color);
    }
    apply_icon(m_window, icon);
    // Has to exist before "decide-policy" is connected: that handler uses m_downloads without
    // checking it.
    m_downloads = std::make_unique<DownloadsGtk>(
        webkit_web_view_get_context(m_web_view), m_web_view, m_window, m_hooks.on_download);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_web_view));

    g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_web_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_web_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_web_view, "print", G_CALLBACK(on_print), this);
    g_signal_connect(m_web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    limit_context_menu(m_web_view);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    add_shortcuts(m_window, { [this] { request_close(); }, [this] {
                                 if (m_events.print_requested)
                                     m_events.print_requested();
                             } });

    // The view is shown even when the window is not, so showing the window later is enough to
    // reveal the page.
    gtk_widget_show(GTK_WIDGET(m_web_view));
    if (config.visible)
        gtk_widget_show(GTK_WIDGET(m_window));
}

WindowGtk::~WindowGtk()
{
    // Handlers are disconnected before the widget is destroyed; otherwise on_destroy would run and
    // call the owner from inside this destructor. Our own reference goes last, as the steps before
    // it still use m_window.
    m_downloads.reset();
    disconnect();
    if (!m_destroyed)
        gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
}

void WindowGtk::disconnect()
{
    g_signal_handlers_disconnect_by_data(m_window, this);
    // After destruction the view's pointer may be stale, and on_destroy has already disconnected
    // its handlers. The window is still held by our reference.
    if (!m_destroyed)
        g_signal_handlers_disconnect_by_data(m_web_view, this);
}

void WindowGtk::load(std::string const& url)
{
    if (m_destroyed)
        return;
    // Remembered as the web view itself writes the address, so that its navigation is recognised.
    GObjectPtr<WebKitURIRequest> request(webkit_uri_request_new(url.c_str()));
    m_own_loads.push_back(webkit_uri_request_get_uri(request.get()));
    webkit_web_view_load_request(m_web_view, request.get());
}

void WindowGtk::reload_shown()
{
    // Empty until a first page has committed, and then nothing happens. Going through load() makes
    // this a shell navigation, which the refusal of crashing page navigations does not apply to.
    if (!m_shown_uri.empty())
        load(m_shown_uri);
}

void WindowGtk::evaluate(std::string const& script)
{
    if (m_destroyed)
        return;
    // Completes later, possibly after this object is gone, so the callback takes no user data and
    // uses only the view it is handed.
    webkit_web_view_evaluate_javascript(
        m_web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            GError* raw = nullptr;
            if (auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw))
                g_object_unref(value);
            // A script that throws, or a page that went away meanwhile, is the page's business.
            GErrorPtr error(raw);
            if (error)
                log::framework().debug("a script in the page did not complete: {}", error->message);
        },
        nullptr);
}

void WindowGtk::request_close()
{
    // Sends a delete event instead of destroying the widget, which gives on_delete_event its
    // chance to refuse.
    if (!m_destroyed)
        gtk_window_close(m_window);
}

std::string WindowGtk::page_origin() const
{
    // The committed page's, not the web view's address: that already names a load that has only just started, while
    // the page before it still shows, still calls and may still finish loading.
    if (m_destroyed || m_shown_uri.empty())
        return "";
    auto* origin = webkit_security_origin_new_for_uri(m_shown_uri.c_str());
    GString text(webkit_security_origin_to_string(origin));
    webkit_security_origin_unref(origin);
    return text ? text.get() : "";
}

int WindowGtk::on_delete_event(GtkWindow*, void*, WindowGtk* self)
{
    // TRUE stops GTK's default handling, which would destroy the window. Without a callback the
    // close goes ahead.
    bool prevent = self->m_events.close_requested && self->m_events.close_requested();
    return prevent ? TRUE : FALSE;
}

void WindowGtk::on_destroy(GtkWindow*, WindowGtk* self)
{
    // Done here because disconnect() skips the view once m_destroyed is set. The flag is set
    // before the owner is told, so a load() or evaluate() made from that callback does nothing.
    g_signal_handlers_disconnect_by_data(self->m_web_view, self);
    self->m_downloads.reset(); // its dialog belongs to the window
    self->m_destroyed = true;
    if (self->m_events.destroyed)
        self->m_events.destroyed();
}

}
