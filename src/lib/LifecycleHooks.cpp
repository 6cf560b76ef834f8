#include "lib/LifecycleHooks.h"

#include "lib/QuitGuard.h"
#include "lib/Sidecar.h"
#include "updater/Updates.h"

namespace tovrek {

bool on_close_requested(framework::App const& app, std::string_view)
{
    if (refuse_stop(app))
        return true;
    // Judged just now: the exit request this close becomes must not ask the engine a second time.
    app.state<Sidecar>().quit_approved.store(true);
    app->exit(0);
    return false;
}

bool on_exit_requested(framework::App const& app, std::optional<int>)
{
    return refuse_stop(app);
}

void on_exit(framework::App const& app)
{
    app.state<Sidecar>().stop();
}

void on_page_loaded(framework::App const& app, std::string_view)
{
    updater::push(app);
    push_quit(app);
}

}
