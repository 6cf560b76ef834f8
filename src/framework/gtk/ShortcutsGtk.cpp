/*
 * Binds Ctrl+Q, Ctrl+W and Ctrl+P to caller-supplied functions through one accelerator group
 * attached to the window.
 */
#include "framework/gtk/ShortcutsGtk.h"

#include <gtk/gtk.h>

#include "framework/gtk/GObjectPtr.h"

namespace tovrek::framework::gtk {

namespace {

using Action = std::function<void()>;

gboolean run_action(GtkAccelGroup*, GObject*, guint, GdkModifierType, Action* action)
{
    (*action)();
    // TRUE marks the key as handled, so it goes no further.
    return TRUE;
}

void connect(GtkAccelGroup* group, guint key, Action action)
{
    // The closure owns this heap copy and deletes it when it is itself finalized.
    auto* closure = g_cclosure_new(G_CALLBACK(run_action), new Action(std::move(action)),
        [](gpointer action, GClosure*) { delete static_cast<Action*>(action); });
    gtk_accel_group_connect(group, key, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0), closure);
}

}

void add_shortcuts(GtkWindow* window, ShortcutActions actions)
{
    GObjectPtr<GtkAccelGroup> group(gtk_accel_group_new());
    // Copied here because the next line moves from the same function.
    connect(group.get(), GDK_KEY_q, actions.close);
    connect(group.get(), GDK_KEY_w, std::move(actions.close));
    connect(group.get(), GDK_KEY_p, std::move(actions.print));
    gtk_window_add_accel_group(window, group.get());
}

}
