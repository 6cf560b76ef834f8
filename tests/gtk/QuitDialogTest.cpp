#include <mutex>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "GtkTestApp.h"

using namespace tovrek;
using namespace tovrek::gtktest;

namespace {

struct ShownDialog {
    int count = 0;
    std::string accessible_name;
};

// The open message dialogs with this title, and the accessible name of the last one.
ShownDialog dialogs_titled(std::string const& title)
{
    ShownDialog shown;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (!GTK_IS_MESSAGE_DIALOG(window) || title != (gtk_window_get_title(window) ? gtk_window_get_title(window) : ""))
            continue;
        ++shown.count;
        char const* name = atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(window)));
        shown.accessible_name = name ? name : "";
    }
    g_list_free(toplevels);
    return shown;
}

}

// Asked again while it is open, the same dialog is brought forward rather than stacked, and only the first asker
// hears the answer. A screen reader names it by its title.
TEST(GtkQuitDialog, TheSameQuestionOpensOneDialogNamedByItsTitle)
{
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.assets["index.html"] = "<!doctype html><title>dialogs</title>";

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        std::mutex mutex;
        std::vector<int> answered; // which request heard an answer
        framework::MessageDialog dialog;
        dialog.title = unique_title();
        dialog.message = "Still working.";
        dialog.confirm_label = "Keep working";
        dialog.cancel_label = "Quit anyway";
        auto ask = [&](int request) {
            app.platform().show_message(dialog, [&, request](framework::DialogAnswer) {
                std::lock_guard lock(mutex);
                answered.push_back(request);
            });
        };

        ask(1);
        auto window = x11::wait_for_window(dialog.title);
        ASSERT_TRUE(window);
        ask(2);
        ask(3);
        // Posted after the two requests, so it sees what they did.
        auto shown = on_main<ShownDialog>(app.platform(), [&] { return dialogs_titled(dialog.title); });
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->count, 1);
        EXPECT_EQ(shown->accessible_name, dialog.title);
        EXPECT_EQ(x11::windows_titled(dialog.title).size(), 1u);

        // Another question is a dialog of its own.
        auto other = dialog;
        other.message = "Something else.";
        app.platform().show_message(other, [](framework::DialogAnswer) {});
        auto both = on_main<ShownDialog>(app.platform(), [&] { return dialogs_titled(dialog.title); });
        ASSERT_TRUE(both);
        EXPECT_EQ(both->count, 2);

        x11::press_key(*window, "Return");
        EXPECT_TRUE(app.recorder().wait_until([&](Observed const&) {
            std::lock_guard lock(mutex);
            return !answered.empty();
        }));
        // Once answered it is gone, and asking again opens it afresh.
        ask(4);
        auto again = on_main<ShownDialog>(app.platform(), [&] { return dialogs_titled(dialog.title); });
        ASSERT_TRUE(again);
        EXPECT_EQ(again->count, 2);
        std::lock_guard lock(mutex);
        EXPECT_EQ(answered, std::vector<int> { 1 });
    });
}
