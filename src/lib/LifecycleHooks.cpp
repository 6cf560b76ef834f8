#include "lib/LifecycleHooks.h"

#include <chrono>

#include "framework/Log.h"
#include "lib/EngineLaunch.h"
#include "lib/QuitGuard.h"
#include "lib/Sidecar.h"
#include "updater/Updates.h"

namespace tovrek {

bool on_close_requested(framework::App const& app, std::string_view)
{
    return !quit_unless_refused(app);
}

bool on_exit_requested(framework::App const& app, std::optional<int>)
{
    return refuse_stop(app);
}

void on_exit(framework::App const& app)
{
    app.state<Sidecar>().stop();
    // Its last lines (why it stopped) come after its exit; bounded, for a stream some child of the engine still holds.
    if (!wait_for_engine_output(std::chrono::milliseconds(250)))
        log::lib().warn("the engine's output did not end with it; the log may miss its last lines");
}

void on_page_loaded(framework::App const& app, std::string_view)
{
    updater::push(app);
    push_quit(app);
}

}
