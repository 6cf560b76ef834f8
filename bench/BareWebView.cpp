// A bare window with a web view on the URL given, and nothing else: the web engine's own start-up, which the window
// benchmark takes as the floor of the shell's. Runs until it is signalled; the page tells the benchmark when it has
// loaded. The web view is set up as the shell sets up its own (no hardware acceleration).

#include <webkit2/webkit2.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    gtk_init(nullptr, nullptr);
    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(web_view, argv[1]);
    gtk_main();
    return 0;
}
