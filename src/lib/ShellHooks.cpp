#include "lib/ShellHooks.h"

#include "lib/Commands.h"
#include "lib/LeftoverClearing.h"
#include "lib/LifecycleHooks.h"
#include "lib/PageRecovery.h"
#include "lib/Startup.h"

namespace tovrek {

framework::Hooks shell_hooks()
{
    framework::Hooks hooks;
    hooks.data_folder = shell_data_folder;
    hooks.command = dispatch_command;
    hooks.page_loaded = on_page_loaded;
    hooks.page_ended = PageRecovery();
    hooks.launch = launch;
    hooks.setup = set_up;
    hooks.close_requested = on_close_requested;
    hooks.exit_requested = on_exit_requested;
    hooks.exit = on_exit;
    hooks.listening = on_listening;
    return hooks;
}

}
