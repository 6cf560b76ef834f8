/*
 * Wraps the GTK main loop and lets any thread queue work for it, with one locked flag that turns
 * tasks away once the loop is ending.
 */
#include "framework/gtk/MainLoop.h"

#include <gtk/gtk.h>

namespace tovrek::framework::gtk {

MainLoop::MainLoop()
    : m_main_thread(std::this_thread::get_id())
{
}

bool MainLoop::post(std::function<void()> task)
{
    // Held while the task is queued too, so none can slip in after stop_taking_tasks() has
    // returned.
    std::lock_guard lock(m_mutex);
    if (m_ending)
        return false;
    // g_idle_add is safe from any thread and wakes the main context.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
}

void MainLoop::run()
{
    gtk_main();
}

void MainLoop::quit()
{
    // Refuses first, so no task is accepted after the loop was told to end.
    stop_taking_tasks();
    gtk_main_quit();
}

void MainLoop::stop_taking_tasks()
{
    std::lock_guard lock(m_mutex);
    m_ending = true;
}

bool MainLoop::is_ending() const
{
    std::lock_guard lock(m_mutex);
    return m_ending;
}

}
