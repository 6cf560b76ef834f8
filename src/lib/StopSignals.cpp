#include "lib/StopSignals.h"

#include <csignal>
#include <pthread.h>

#include "framework/Log.h"
#include "lib/DetachedThread.h"
#include "lib/QuitGuard.h"

namespace tovrek {

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void watch(framework::App const& app)
{
    auto set = stop_signals();
    for (;;) {
        int taken = 0;
        if (sigwait(&set, &taken) != 0)
            continue;
        log::lib().info("asked to stop by a signal; stopping the engine the way a quit does");
        (void)app->post([app] { quit_unless_refused(app); });
    }
}

}

void block_stop_signals()
{
    auto set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_signals(framework::App const& app)
{
    // Blocked here too, for a caller that did not block them first; a thread that was started earlier with them
    // unblocked would still take them with their default action.
    block_stop_signals();
    if (auto watcher = start_detached("stop-signals", [app] { watch(app); }); !watcher) {
        log::lib().warn("could not start the stop-signal watcher ({}); a kill will leave the engine for the next launch to find",
            watcher.error());
        auto set = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

}
