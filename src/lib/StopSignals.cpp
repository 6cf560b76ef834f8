#include "lib/StopSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "framework/Log.h"
#include "lib/DetachedThread.h"
#include "lib/QuitGuard.h"

namespace tovrek {

std::atomic<int> SIGNAL_PIPE { -1 };

namespace {

constexpr char const* no_watch_warning
    = "could not watch for stop signals; a kill will leave the engine for the next launch to find";

void watch(framework::App const& app, int read_end)
{
    for (;;) {
        unsigned char byte = 0;
        ssize_t got = read(read_end, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue; // a signal of someone else's without SA_RESTART; not a reason to stop watching
        if (got <= 0)
            return;
        log::lib().info("asked to stop by a signal; stopping the engine the way a quit does");
        (void)app->post([app] {
            if (refuse_stop(app))
                return;
            app->exit(0);
        });
    }
}

}

void on_signal(int)
{
    int fd = SIGNAL_PIPE.load();
    if (fd < 0)
        return;
    unsigned char byte = 1;
    (void)!write(fd, &byte, 1);
}

void watch_signals(framework::App const& app)
{
    int ends[2];
    // Close-on-exec, so that the engine and every other child never hold them.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        log::lib().warn(no_watch_warning);
        return;
    }

    // The watcher starts before any handler is installed: without a reader, handled signals would only fill the
    // pipe, and the process could no longer be stopped by them at all. Failing here keeps the default actions.
    int read_end = ends[0];
    auto watcher = start_detached("stop-signals", [app, read_end] { watch(app, read_end); });
    if (!watcher) {
        close(ends[0]);
        close(ends[1]);
        log::lib().warn("could not start the stop-signal watcher ({}); a kill will leave the engine for the next launch to find",
            watcher.error());
        return;
    }

    SIGNAL_PIPE.store(ends[1]);

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}
