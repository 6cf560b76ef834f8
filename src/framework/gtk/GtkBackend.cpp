#include "framework/gtk/GtkBackend.h"

#include <gtk/gtk.h>

#include "framework/gtk/GtkPlatform.h"
#include "framework/gtk/RestartGtk.h"

namespace tovrek::framework::gtk {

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
            return std::unexpected(std::string("the display could not be opened"));
        return std::make_shared<GtkPlatform>(std::move(context), std::move(hooks), std::move(state), executable, arguments);
    };
}

}
