#include "lib/Commands.h"

#include <exception>

#include "framework/Log.h"
#include "framework/LogThrottle.h"
#include "lib/DetachedThread.h"
#include "lib/MainWindow.h"
#include "updater/UpdateCommands.h"

namespace tovrek {

void print_window(framework::App const& app)
{
    // The page may ask as often as it likes, most of those while the panel is already open.
    static framework::LogThrottle failures("failed");
    if (!app->has_window(main_window)) {
        failures.write(log::lib(), spdlog::level::err, "no window", "print: there is no main window to print");
        return;
    }
    if (auto printed = app->print(main_window); !printed)
        failures.write(log::lib(), spdlog::level::err, "panel", "print: the print panel did not open: " + printed.error());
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
        // The engine's questions and the install (a large release takes a while to unpack and check) must not hold
        // the window: they run on a thread of their own, and the call settles when they are done. A restart that
        // goes ahead never settles it: the application is going away and starting afresh.
        auto started = start_detached("update-restart", [app, settle = call.settle_later] {
            std::expected<void, std::string> restarted;
            try {
                restarted = updater::tovrek_restart_to_update(app);
            } catch (std::exception const& error) {
                restarted = std::unexpected(std::string(error.what()));
            }
            if (!restarted && settle)
                settle(framework::CommandReply::reject(restarted.error()));
        });
        if (!started)
            return framework::CommandReply::reject("Tovrek could not start the restart: " + started.error());
        return framework::CommandReply::later();
    }
    return std::nullopt;
}

}
