#pragma once

// SIGTERM and SIGINT become the same guarded quit as closing the window: a handler writes one byte into a pipe,
// and a watcher thread turns each byte into a quit request on the main thread.

#include <atomic>

#include "framework/App.h"

namespace tovrek {

// The write end of the signal pipe; -1 while there is none (the handler then does nothing). Set once.
extern std::atomic<int> SIGNAL_PIPE;

// Installs the handler for SIGTERM and SIGINT and starts the watcher. Never fails the set-up: when the pipe or
// the watcher cannot be made, a warning is logged and the signals keep their default action.
void watch_signals(framework::App const& app);

// The handler: one atomic load and one write, nothing else.
void on_signal(int signal_number);

}
