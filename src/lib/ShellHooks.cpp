#include "lib/ShellHooks.h"

#include <expected>
#include <string>

#include "framework/Log.h"
#include "lib/Commands.h"
#include "lib/LeftoverClearing.h"
#include "lib/LifecycleHooks.h"
#include "lib/PageRecovery.h"
#include "lib/StartLine.h"
#include "lib/Startup.h"
#include "updater/UpdateRecovery.h"

namespace tovrek {

framework::Hooks shell_hooks()
{
    framework::Hooks hooks;
    hooks.command = dispatch_command;
    hooks.page_loaded = on_page_loaded;
    hooks.page_shown = updater::confirm_update;
    hooks.page_ended = PageRecovery();
    // The launch runs once this process is the session's one running copy: only then does its start deserve a line
    // (a launch that hands over says just that). The update state was recovered at the top of main.
    hooks.launch = [](framework::App const& app) -> std::expected<void, std::string> {
        log::lib().info("{}", start_line(gather_start_facts(app->config())));
        updater::report_recovery();
        auto launched = launch(app);
        if (!launched)
            updater::start_failed(launched.error());
        return launched;
    };
    hooks.setup = [](framework::App const& app) {
        auto ready = set_up(app);
        if (!ready)
            updater::start_failed(ready.error());
        return ready;
    };
    hooks.close_requested = on_close_requested;
    hooks.exit_requested = on_exit_requested;
    hooks.exit = on_exit;
    hooks.listening = on_listening;
    return hooks;
}

}
