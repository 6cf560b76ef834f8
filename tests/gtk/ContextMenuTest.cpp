#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "GtkTestApp.h"

using namespace tovrek;
using namespace tovrek::gtktest;

namespace {

using Actions = std::vector<WebKitContextMenuAction>;

// Every context menu the web view would show, after the application's own handler has had its say. Connected
// after that handler, it sees only menus that would open; it keeps them closed.
struct MenuWatch {
    std::mutex mutex;
    std::vector<Actions> menus;

    static gboolean seen(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, MenuWatch* watch)
    {
        Actions actions;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
            actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
        std::lock_guard lock(watch->mutex);
        watch->menus.push_back(std::move(actions));
        return TRUE;
    }

    std::vector<Actions> snapshot()
    {
        std::lock_guard lock(mutex);
        return menus;
    }
};

WebKitWebView* web_view_titled(std::string const& title)
{
    WebKitWebView* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (title == (gtk_window_get_title(window) ? gtk_window_get_title(window) : "") && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))))
            found = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    }
    g_list_free(toplevels);
    return found;
}

}

// Right-clicks on plain page, a link, selected text and a text field: only the editing and link-copying items remain
// (no Back, Forward, Reload, new window, download or inspector), and the page's own text offers Select All.
TEST(GtkContextMenu, OnlyEditingAndCopyLinkItemsRemain)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    reports.page("/menu.html", "<!doctype html><body style='margin:0;font:20px sans-serif'>"
        "<a href='/elsewhere.html' style='position:fixed;left:0;top:0;width:200px;height:60px;display:block'>link</a>"
        "<input id=field value='some text' style='position:fixed;left:0;top:100px;width:200px;height:40px'>"
        "<p id=chosen style='position:fixed;left:0;top:180px;margin:0'>chosen words here</p><script>\n"
        + reports.script() + "report('ready', true);\n</script>");
    auto title = unique_title();
    TestAppOptions options;
    options.config = test_config(title, false);
    options.assets["index.html"] = "<!doctype html><title>start</title>";

    MenuWatch watch;
    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(app.platform().navigate("main", server.url("/menu.html")).has_value());
        ASSERT_TRUE(reports.wait("ready"));
        auto connected = on_main<bool>(app.platform(), [&] {
            auto* web_view = web_view_titled(title);
            return web_view && g_signal_connect(web_view, "context-menu", G_CALLBACK(MenuWatch::seen), &watch) != 0;
        });
        ASSERT_EQ(connected, true);
        auto window = x11::wait_for_window(title);
        ASSERT_TRUE(window);
        auto menus_seen = [&](std::size_t count) {
            return app.recorder().wait_until([&](Observed const&) { return watch.snapshot().size() >= count; });
        };
        auto described = [&] {
            std::string text;
            for (auto const& menu : watch.snapshot()) {
                text += "[";
                for (auto action : menu)
                    text += " " + std::to_string(action);
                text += " ]";
            }
            return text;
        };

        // Plain page first: menus come in the order of the clicks.
        x11::click(*window, 400, 400, 3);
        ASSERT_TRUE(menus_seen(1)) << described();
        x11::click(*window, 50, 30, 3);
        ASSERT_TRUE(menus_seen(2)) << described();
        // Text selected as a user does, by a double click on a word, and then a right-click on it.
        auto id = std::to_string(*window);
        ASSERT_EQ(std::system(("timeout 10 xdotool mousemove --sync --window " + id + " 30 190 click --repeat 2 --delay 80 1"
                                  " click 3 >/dev/null 2>&1").c_str()), 0);
        ASSERT_TRUE(menus_seen(3)) << described();
        x11::click(*window, 50, 120, 3);
        ASSERT_TRUE(menus_seen(4)) << described();

        auto menus = watch.snapshot();
        EXPECT_EQ(menus[0], Actions { WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL });
        EXPECT_EQ(menus[1], Actions { WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD });
        EXPECT_EQ(menus[2], (Actions { WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL }));
        EXPECT_EQ(menus[3], (Actions { WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL }));
        EXPECT_EQ(menus.size(), 4u);

        on_main<bool>(app.platform(), [&] {
            g_signal_handlers_disconnect_by_data(web_view_titled(title), &watch);
            return true;
        });
    });
}
