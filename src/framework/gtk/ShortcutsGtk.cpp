#include "framework/gtk/ShortcutsGtk.h"

#include <set>

#include <gtk/gtk.h>

#include "framework/gtk/GObjectPtr.h"

namespace tovrek::framework::gtk {

namespace {

using Action = std::function<void()>;

// The keys of this window that are down since their shortcut acted. A held key repeats its press without a release
// in between: such a press is swallowed, so one physical press acts once (a second quit request would otherwise go
// through at once, and every repeat would ask the engine again).
struct HeldKeys {
    std::set<guint16> keys;
};

struct Shortcut {
    HeldKeys* held;
    Action action;
};

gboolean run_action(GtkAccelGroup*, GObject*, guint, GdkModifierType, Shortcut* shortcut)
{
    GdkEvent* event = gtk_get_current_event();
    bool repeat = false;
    if (event && event->type == GDK_KEY_PRESS)
        repeat = !shortcut->held->keys.insert(event->key.hardware_keycode).second;
    if (event)
        gdk_event_free(event);
    if (!repeat)
        shortcut->action();
    return TRUE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, HeldKeys* held)
{
    held->keys.erase(event->hardware_keycode);
    return FALSE; // the page sees the release as before
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, HeldKeys* held)
{
    // A key let go in another window sends its release there.
    held->keys.clear();
    return FALSE;
}

void connect(GtkAccelGroup* group, guint key, HeldKeys* held, Action action)
{
    auto* closure = g_cclosure_new(G_CALLBACK(run_action), new Shortcut { held, std::move(action) },
        [](gpointer shortcut, GClosure*) { delete static_cast<Shortcut*>(shortcut); });
    gtk_accel_group_connect(group, key, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0), closure);
}

}

void add_shortcuts(GtkWindow* window, ShortcutActions actions)
{
    auto* held = new HeldKeys;
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key_release), held);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), held);
    g_object_set_data_full(G_OBJECT(window), "tovrek-held-keys", held,
        [](gpointer held) { delete static_cast<HeldKeys*>(held); });

    GObjectPtr<GtkAccelGroup> group(gtk_accel_group_new());
    connect(group.get(), GDK_KEY_q, held, actions.close);
    connect(group.get(), GDK_KEY_w, held, std::move(actions.close));
    connect(group.get(), GDK_KEY_p, held, std::move(actions.print));
    gtk_window_add_accel_group(window, group.get());
}

}
