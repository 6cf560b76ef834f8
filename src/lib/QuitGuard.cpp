#include "lib/QuitGuard.h"

#include <string>
#include <thread>

#include "framework/Log.h"
#include "lib/DetachedThread.h"
#include "lib/EngineQueries.h"
#include "lib/MainWindow.h"
#include "lib/Sidecar.h"

namespace tovrek {

namespace {

constexpr auto follow_on_poll_interval = std::chrono::milliseconds(100);

// Asks the user while an image is generating. Does not wait for the answer.
void ask_about_image(framework::App const& app)
{
    framework::MessageDialog dialog;
    dialog.kind = framework::DialogKind::Info;
    dialog.title = "An image is still generating";
    dialog.message = "Quitting now would lose it, and it has already been paid for. Let it finish, then quit.";
    dialog.confirm_label = "Keep working";
    dialog.cancel_label = "Quit anyway";

    // The platform keeps this callback until the dialog is answered; it must not keep the platform alive, so it
    // holds plain pointers into what the platform owns rather than an application handle.
    auto* platform = &app.platform();
    auto* sidecar = &app.state<Sidecar>();
    app->show_message(std::move(dialog), [platform, sidecar](framework::DialogAnswer answer) {
        // Closing the dialog without choosing keeps working: only an explicit "Quit anyway" may lose the image.
        if (answer != framework::DialogAnswer::Cancelled)
            return;
        sidecar->quit_approved.store(true);
        platform->exit(0);
    });
}

}

bool refuse_stop(framework::App const& app)
{
    auto& sidecar = app.state<Sidecar>();
    if (sidecar.quit_approved.load())
        return false;

    // A quit request while a refused one waits for follow-on work: the user insists, so let it through.
    if (sidecar.quit_waiting.exchange(false)) {
        sidecar.quit_approved.store(true);
        push_quit(app);
        return false;
    }

    auto port = sidecar.port();
    if (!port)
        return false;

    auto jobs = engine_jobs(*port);
    if (jobs.image) {
        log::lib().info("quit refused: an image is generating");
        ask_about_image(app);
        return true;
    }

    if (!jobs.follow_on)
        return false;

    log::lib().info("quit refused for now: it waits for the follow-on work to finish");
    sidecar.quit_waiting.store(true);
    push_quit(app);
    wait_for_follow_ons(app, *port);
    return true;
}

bool quit_unless_refused(framework::App const& app)
{
    if (refuse_stop(app))
        return false;
    app.state<Sidecar>().quit_approved.store(true);
    app->exit(0);
    return true;
}

void push_quit(framework::App const& app)
{
    if (!app->has_window(main_window))
        return;
    bool waiting = app.state<Sidecar>().quit_waiting.load();
    std::string script = std::string("window.__tovrekQuit = { waiting: ") + (waiting ? "true" : "false")
        + " }; window.dispatchEvent(new CustomEvent('tovrek-quit'));";
    (void)app->eval(main_window, std::move(script)); // a page that cannot take it learns the state at its next load
}

void wait_for_follow_ons(framework::App const& app, std::uint16_t port, std::chrono::milliseconds limit)
{
    auto started = start_detached("quit-waiter", [app, port, limit] {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (follow_on_running(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(follow_on_poll_interval);

        auto& sidecar = app.state<Sidecar>();
        // Cleared already: a second quit request went through meanwhile, and there is nothing left to do.
        if (!sidecar.quit_waiting.exchange(false))
            return;
        push_quit(app);
        if (std::chrono::steady_clock::now() >= deadline)
            sidecar.quit_approved.store(true);
        app->exit(0);
    });
    if (started)
        return;

    // Nobody would ever end the wait: call it off, so that the page stops showing it and a later quit is judged
    // afresh instead of going through unasked.
    if (app.state<Sidecar>().quit_waiting.exchange(false))
        push_quit(app);
    log::lib().error("could not wait for the follow-on work to finish ({}); the quit stays refused and may be asked for again",
        started.error());
}

}
