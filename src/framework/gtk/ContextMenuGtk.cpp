#include "framework/gtk/ContextMenuGtk.h"

#include <vector>

#include <webkit2/webkit2.h>

namespace tovrek::framework::gtk {

namespace {

// An allow list: an action not named here, including one a newer web engine adds, is dropped.
bool kept(WebKitContextMenuAction action)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        return true;
    default:
        return false;
    }
}

bool offers(WebKitContextMenu* menu, WebKitContextMenuAction action)
{
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        if (webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)) == action)
            return true;
    }
    return false;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer)
{
    // Separators go too: what is left is too short to need them, and none may lead or trail.
    std::vector<WebKitContextMenuItem*> dropped;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (webkit_context_menu_item_is_separator(entry) || !kept(webkit_context_menu_item_get_stock_action(entry)))
            dropped.push_back(entry);
    }
    for (auto* entry : dropped)
        webkit_context_menu_remove(menu, entry);
    // The web engine offers Select All only in a text field; on the page's own text a user expects it too.
    bool on_link_or_field = webkit_hit_test_result_context_is_link(hit) || webkit_hit_test_result_context_is_editable(hit);
    if (!on_link_or_field && !offers(menu, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL))
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL));
    return webkit_context_menu_get_n_items(menu) == 0; // true: no menu at all
}

}

void limit_context_menu(WebKitWebView* web_view)
{
    g_signal_connect(web_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}
