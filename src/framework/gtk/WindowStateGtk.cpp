#include "framework/gtk/WindowStateGtk.h"

#include <system_error>
#include <vector>

#include <gtk/gtk.h>

#include "framework/Log.h"
#include "framework/StateFile.h"

namespace tovrek::framework::gtk {

namespace {

// The work areas of the window's display, in logical pixels, and which one is the primary monitor's.
std::pair<std::vector<Rect>, std::size_t> work_areas(GtkWindow* window)
{
    auto* display = gtk_widget_get_display(GTK_WIDGET(window));
    // A display may have no primary monitor: the pointer is then null, matches nothing in the
    // loop, and index 0 stands in for it.
    auto* primary = gdk_display_get_primary_monitor(display);
    std::vector<Rect> areas;
    std::size_t primary_index = 0;
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
        auto* monitor = gdk_display_get_monitor(display, index);
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        if (monitor == primary)
            primary_index = areas.size();
        areas.push_back({ area.x, area.y, area.width, area.height });
    }
    return { std::move(areas), primary_index };
}

// What the window manager's frame adds around the content; all zero while there is no frame (yet).
Extents frame_extents(GtkWindow* window)
{
    auto* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk)
        return {};
    GdkRectangle outer;
    gdk_window_get_frame_extents(gdk, &outer);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    int width = gdk_window_get_width(gdk);
    int height = gdk_window_get_height(gdk);
    return { x - outer.x, outer.x + outer.width - (x + width), y - outer.y, outer.y + outer.height - (y + height) };
}

}

struct WindowStateGtk::Followed {
    WindowStateGtk* owner;
    std::string label;
    WindowState state;
    bool shown = false;        // a window that never appeared has no place worth keeping
    bool frame_fitted = false; // fitted again once its frame was known
};

WindowStateGtk::WindowStateGtk(std::filesystem::path file)
    : m_file(std::move(file))
{
    if (m_file.empty())
        return;
    auto text = read_state_file(m_file, max_file_size);
    if (!text) {
        log::framework().warn("the saved window state is ignored: {}", text.error());
        return;
    }
    if (!*text)
        return; // nothing saved yet
    auto states = read_window_states(**text);
    if (!states) {
        log::framework().warn("the saved window state in {} is ignored: {}", m_file.string(), states.error());
        return;
    }
    m_states = std::move(*states);
}

WindowStateGtk::~WindowStateGtk()
{
    // Only windows not yet destroyed are left here. Their handlers must go before the records they
    // point to, and their states are not written.
    for (auto const& [window, followed] : m_followed) {
        g_signal_handlers_disconnect_by_data(window, followed);
        delete followed;
    }
}

void WindowStateGtk::restore_and_follow(GtkWindow* window, WindowConfig const& config)
{
    std::optional<WindowState> saved;
    if (auto found = m_states.find(config.label); found != m_states.end())
        saved = found->second;
    auto [areas, primary] = work_areas(window);
    auto placement = place_window(saved, config.width, config.height, areas, primary);

    gtk_window_set_default_size(window, placement.width, placement.height);
    if (placement.frame) {
        gtk_window_set_position(window, GTK_WIN_POS_NONE);
        gtk_window_move(window, placement.frame->x, placement.frame->y);
    }
    // A saved state decides both ways, so a window configured as maximised but last closed
    // unmaximised opens unmaximised. With nothing saved, the window is left as it was.
    if (saved) {
        if (placement.maximized)
            gtk_window_maximize(window);
        else
            gtk_window_unmaximize(window);
    }

    if (m_file.empty())
        return;
    auto* followed = new Followed { this, config.label, {} };
    // on_configure leaves the frame alone while the window is maximised, so a window that stays
    // maximised until it closes saves this first value.
    followed->state.frame = placement.frame.value_or(Rect { 0, 0, placement.width, placement.height });
    // place_window is not given the configured maximised flag, so it is added here when nothing
    // was saved.
    followed->state.maximized = placement.maximized || (!saved && config.maximized);
    m_followed[window] = followed;
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), followed);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), followed);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), followed);
}

int WindowStateGtk::on_configure(GtkWindow* window, void*, Followed* followed)
{
    // A maximised window keeps the size and place it goes back to; the event's own position is relative to a
    // frame when there is one, so the window's is asked instead.
    followed->shown = true;
    if (!gtk_window_is_maximized(window)) {
        auto& frame = followed->state.frame;
        gtk_window_get_position(window, &frame.x, &frame.y);
        gtk_window_get_size(window, &frame.width, &frame.height);
        fit_frame(window, followed);
    }
    return FALSE;
}

void WindowStateGtk::fit_frame(GtkWindow* window, Followed* followed)
{
    // The window was placed by its content's size before the window manager framed it: once the frame's extents
    // are known, content and frame are made to fit the work area together, once.
    if (followed->frame_fitted)
        return;
    auto extents = frame_extents(window);
    if (extents == Extents {})
        return;
    followed->frame_fitted = true;
    auto [areas, primary] = work_areas(window);
    auto const& now = followed->state.frame;
    auto placement = place_window(WindowState { now, false }, now.width, now.height, areas, primary, extents);
    if (!placement.frame || *placement.frame == now)
        return;
    gtk_window_resize(window, placement.width, placement.height);
    gtk_window_move(window, placement.frame->x, placement.frame->y);
}

int WindowStateGtk::on_state(GtkWindow*, void* event, Followed* followed)
{
    auto* change = static_cast<GdkEventWindowState*>(event);
    followed->state.maximized = (change->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

void WindowStateGtk::on_destroy(GtkWindow* window, Followed* followed)
{
    // Copied out first, because the record is deleted before the file is written.
    auto* owner = followed->owner;
    bool shown = followed->shown;
    if (shown)
        owner->m_states[followed->label] = followed->state;
    owner->m_followed.erase(window);
    g_signal_handlers_disconnect_by_data(window, followed);
    delete followed;
    if (shown)
        owner->write();
}

void WindowStateGtk::write()
{
    std::error_code error;
    std::filesystem::create_directories(m_file.parent_path(), error);
    if (auto written = write_state_file(m_file, write_window_states(m_states)); !written)
        log::framework().warn("the window state could not be saved: {}", written.error());
}

}
