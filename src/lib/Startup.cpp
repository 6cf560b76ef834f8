#include "lib/Startup.h"

#include <algorithm>

#include "framework/Log.h"
#include "lib/DetachedThread.h"
#include "lib/EngineLaunch.h"
#include "lib/EngineReadiness.h"
#include "lib/LeftoverClearing.h"
#include "lib/MainWindow.h"
#include "lib/Sidecar.h"
#include "lib/StartFailure.h"
#include "lib/StopSignals.h"
#include "links/Links.h"
#include "updater/UpdateCycle.h"

namespace tovrek {

namespace {

constexpr std::string_view failed_event = "sidecar-failed";

}

void report_failure(framework::App const& app, std::string const& text)
{
    log::lib().error("{}", text);
    // Remembered before it is sent: a page that starts listening in between then hears it at least once.
    app.state<StartFailure>().remember(text);
    (void)app->emit(failed_event, text);
}

std::expected<void, std::string> set_up(framework::App const& app)
{
    auto const& config = app->config();
    auto entry = std::find_if(config.windows.begin(), config.windows.end(),
        [](framework::WindowConfig const& window) { return window.label == main_window; });
    if (entry == config.windows.end())
        return std::unexpected(std::string("the configuration declares no main window"));

    links::use_opener(config.url_opener);

    // The web view keeps these hooks; they must not keep the application alive, so they hold the record itself.
    auto* sidecar = &app.state<Sidecar>();
    framework::WindowHooks hooks;
    hooks.on_new_window = [](std::string const& url) { links::on_new_window(url); };
    hooks.on_navigation = [sidecar](std::string const& url) { return links::on_navigation(url, sidecar->port()); };
    if (auto created = app->create_window(framework::WindowConfig(*entry), std::move(hooks)); !created)
        return std::unexpected(created.error());

    updater::spawn(app);
    watch_signals(app);

    if (auto started = start_detached("start-up", [app] { start_up(app); }); !started)
        return std::unexpected("the start-up thread could not be started: " + started.error());
    return {};
}

void start_up(framework::App const& app)
{
    clear_leftover(app);

    auto port = start_sidecar(app);
    if (!port) {
        report_failure(app, port.error());
        return;
    }
    if (auto ready = wait_for_sidecar(*port); !ready) {
        report_failure(app, ready.error());
        return;
    }

    // The window was closed meanwhile: the engine stays until the application exits.
    if (!app->has_window(main_window))
        return;
    (void)app->navigate(main_window, "http://127.0.0.1:" + std::to_string(*port) + "/");
}

void on_listening(framework::App const& app, std::string_view, std::string_view event)
{
    if (event != failed_event)
        return;
    if (auto text = app.state<StartFailure>().text())
        (void)app->emit(failed_event, *text);
}

}
