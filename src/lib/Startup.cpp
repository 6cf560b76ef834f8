#include "lib/Startup.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <sys/wait.h>

#include "framework/AssetScheme.h"
#include "framework/Log.h"
#include "lib/DetachedThread.h"
#include "lib/EngineLaunch.h"
#include "lib/EngineReadiness.h"
#include "lib/FailureDetails.h"
#include "lib/LeftoverClearing.h"
#include "lib/MainWindow.h"
#include "lib/Sidecar.h"
#include "lib/StartFailure.h"
#include "lib/StartupStage.h"
#include "lib/StopSignals.h"
#include "links/LinkRouter.h"
#include "links/Links.h"
#include "updater/UpdateCycle.h"
#include "updater/UpdateRecovery.h"

namespace tovrek {

namespace {

constexpr std::string_view failed_event = "sidecar-failed";
constexpr std::string_view stopped_event = "sidecar-stopped";

// How long the details wait for the error lines that an engine wrote just before it ended to come out of the pipe.
constexpr std::chrono::milliseconds error_tail_grace { 1000 };

std::string engine_page(std::uint16_t port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// How an engine that nobody asked to stop ended, from its wait status.
std::string describe_end(int status)
{
    if (WIFEXITED(status))
        return "the engine exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        char const* name = sigabbrev_np(signal);
        return "the engine was killed by signal " + std::to_string(signal)
            + (name ? " (SIG" + std::string(name) + ")" : std::string());
    }
    return "the engine ended with wait status " + std::to_string(status);
}

// Main thread. The engine answers: its page is shown now if the window exists, or by set_up once it does.
void engine_answers(framework::App const& app, std::uint16_t port)
{
    auto& stage = app.state<StartupStage>();
    stage.engine_port = port;
    // A window that was created and is gone again was closed meanwhile: the engine stays until the exit. A window
    // whose page kept ending stays on the start page that says so.
    if (stage.window_created && !stage.page_given_up && app->has_window(main_window))
        (void)app->navigate(main_window, engine_page(port));
}

// Main thread. The engine ended unasked: the window goes back to the start page, which learns why when it listens.
void engine_ended(framework::App const& app)
{
    auto& stage = app.state<StartupStage>();
    stage.engine_port.reset();
    if (stage.window_created && app->has_window(main_window))
        (void)app->navigate(main_window, framework::asset_url(start_page));
}

// The start page's failed state: sent now, and again to a start page that begins listening later.
void show_failure(framework::App const& app, std::string const& text, std::optional<std::string> ending,
    std::vector<std::string> error_tail)
{
    auto details = failure_details({ text, std::move(ending), std::move(error_tail), log::file() });
    // Remembered before it is sent: a page that starts listening in between then hears it at least once.
    app.state<StartFailure>().remember(std::string(failed_event), details);
    (void)app->emit(failed_event, details);
}

// The engine did not start, or ended before its page showed (already logged). A new version on probation goes back
// to the previous version at once, which starts in place of this process: its user need not quit and open again.
bool restarted_into_previous(framework::App const& app, std::string const& reason)
{
    if (!updater::roll_back_failed_start(reason))
        return false;
    app.state<Sidecar>().stop();
    app->restart();
    return true;
}

// A start that failed as the engine launched or while the shell waited for it to answer.
void engine_failed(framework::App const& app, std::string const& text, std::optional<std::string> ending = std::nullopt,
    std::vector<std::string> error_tail = {})
{
    log::lib().error("{}", text);
    if (restarted_into_previous(app, ending.value_or(text)))
        return;
    updater::start_failed(text);
    show_failure(app, text, std::move(ending), std::move(error_tail));
}

}

void report_failure(framework::App const& app, std::string const& text, std::optional<std::string> ending,
    std::vector<std::string> error_tail)
{
    log::lib().error("{}", text);
    updater::start_failed(text);
    show_failure(app, text, std::move(ending), std::move(error_tail));
}

std::expected<void, std::string> launch(framework::App const& app)
{
    // First: a stop signal that comes while the engine launches then takes the quit path, which stops it.
    watch_signals(app);
    if (auto started = start_detached("start-up", [app] { start_up(app); }); !started)
        return std::unexpected("the start-up thread could not be started: " + started.error());
    return {};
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
    auto router = std::make_shared<links::LinkRouter>();
    hooks.on_new_window = [router](framework::Navigation const& request) { router->on_new_window(request); };
    hooks.on_navigation = [router, sidecar](framework::Navigation const& navigation) {
        return router->on_navigation(navigation, sidecar->port());
    };
    hooks.on_download = [router](framework::DownloadRequest const& request) { return router->on_download(request); };
    if (auto created = app->create_window(framework::WindowConfig(*entry), std::move(hooks)); !created)
        return std::unexpected(created.error());

    updater::spawn(app);

    auto& stage = app.state<StartupStage>();
    stage.window_created = true;
    if (stage.engine_port)
        (void)app->navigate(main_window, engine_page(*stage.engine_port));
    return {};
}

void start_up(framework::App const& app)
{
    clear_leftover(app);

    auto port = start_sidecar(app);
    if (!port) {
        engine_failed(app, port.error());
        return;
    }
    auto& sidecar = app.state<Sidecar>();
    auto engine = sidecar.watch();
    if (!engine)
        return; // already stopped: the application is ending

    ReadinessCues cues { engine->exit_fd(), engine->pid(), shell_data_folder() };
    if (auto ready = wait_for_sidecar(*port, cues); !ready) {
        std::optional<std::string> ending;
        auto wait_for_tail = std::chrono::milliseconds(0);
        if (engine->ended()) {
            auto status = sidecar.reap_if_ended();
            if (!status)
                return; // the shell stopped it (a quit or a restart): nothing to report
            ending = describe_end(*status);
            log::lib().error("{}", *ending);
            wait_for_tail = error_tail_grace;
        }
        engine_failed(app, ready.error(), std::move(ending), sidecar.error_tail->lines_after_end(wait_for_tail));
        return;
    }
    (void)app->post([app, port = *port] { engine_answers(app, port); });

    // The thread stays to see the engine end, blocked at no cost until then.
    engine->wait_until_ended();
    auto status = sidecar.reap_if_ended();
    if (!status)
        return;
    auto text = describe_end(*status);
    log::lib().error("{}", text);
    if (restarted_into_previous(app, text))
        return;
    updater::start_failed(text);
    app.state<StartFailure>().remember(std::string(stopped_event),
        failure_details({ text, std::nullopt, sidecar.error_tail->lines_after_end(error_tail_grace), log::file() }));
    (void)app->post([app] { engine_ended(app); });
}

void on_listening(framework::App const& app, std::string_view, std::string_view event)
{
    auto failure = app.state<StartFailure>().failure();
    if (failure && failure->event == event)
        (void)app->emit(event, failure->text);
}

}
