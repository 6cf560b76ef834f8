#include "framework/gtk/WindowBackgroundGtk.h"

#include "framework/gtk/GObjectPtr.h"

namespace tovrek::framework::gtk {

void paint_background(GtkWindow* window, WebKitWebView* web_view, std::string const& color)
{
    GdkRGBA rgba {};
    if (!gdk_rgba_parse(&rgba, color.c_str()))
        return;
    webkit_web_view_set_background_color(web_view, &rgba);
    // The window's own background shows until the web view's first frame, which comes after the window is mapped.
    gchar* parsed = gdk_rgba_to_string(&rgba);
    std::string rule = std::string("window { background-color: ") + parsed + "; }";
    g_free(parsed);
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
            GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}
