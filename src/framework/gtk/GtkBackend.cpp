#include "framework/gtk/GtkBackend.h"

#include <string>

#include <gtk/gtk.h>

#include "framework/gtk/GtkPlatform.h"
#include "framework/gtk/RestartGtk.h"

namespace tovrek::framework::gtk {

namespace {

// Why no window can open, in the words of someone who started the program, not of the toolkit.
std::string display_failure()
{
    auto const* x11 = g_getenv("DISPLAY");
    auto const* wayland = g_getenv("WAYLAND_DISPLAY");
    bool has_x11 = x11 && *x11;
    bool has_wayland = wayland && *wayland;
    if (!has_x11 && !has_wayland)
        return "there is no display to open its window on (neither DISPLAY nor WAYLAND_DISPLAY is set); start it "
               "in a desktop session";
    std::string named = has_wayland ? std::string("WAYLAND_DISPLAY=") + wayland : "";
    if (has_x11)
        named += (named.empty() ? "DISPLAY=" : ", DISPLAY=") + std::string(x11);
    return "the display could not be opened (" + named + "); is the desktop session still running?";
}

}

Backend backend(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    auto executable = running_executable();
    return [arguments = std::move(arguments), executable = std::move(executable)](Context context, Hooks hooks,
               std::shared_ptr<ManagedState const> state) -> std::expected<std::shared_ptr<Platform>, std::string> {
        // The program name becomes the windows' class (WM_CLASS "tovrek", "Tovrek"; the Wayland app id), which
        // desktop environments match against the desktop entry's name.
        if (executable)
            g_set_prgname(executable->filename().c_str());
        if (!g_get_application_name() || context.config.product_name != g_get_application_name())
            g_set_application_name(context.config.product_name.c_str());
        reap_inherited_children();
        if (!gtk_init_check(nullptr, nullptr))
            return std::unexpected(display_failure());
        return std::make_shared<GtkPlatform>(std::move(context), std::move(hooks), std::move(state), executable, arguments);
    };
}

}
