#include "lib/Commands.h"

#include "framework/Log.h"
#include "lib/MainWindow.h"
#include "updater/UpdateCommands.h"

namespace tovrek {

void print_window(framework::App const& app)
{
    if (!app->has_window(main_window)) {
        log::lib().error("print: there is no main window to print");
        return;
    }
    if (auto printed = app->print(main_window); !printed)
        log::lib().error("print: the print panel did not open: {}", printed.error());
}

std::optional<framework::CommandReply> dispatch_command(framework::App const& app, framework::CommandCall const& call)
{
    if (call.name == "print_window") {
        print_window(app);
        return framework::CommandReply::resolve();
    }
    if (call.name == "tovrek_check_update") {
        updater::tovrek_check_update(app);
        return framework::CommandReply::resolve();
    }
    if (call.name == "tovrek_restart_to_update") {
        auto restarted = updater::tovrek_restart_to_update(app);
        if (!restarted)
            return framework::CommandReply::reject(restarted.error());
        return framework::CommandReply::never(); // the application is going away and starting afresh
    }
    return std::nullopt;
}

}
