#pragma once

// SIGTERM and SIGINT become the same guarded quit as closing the window. Both stay blocked in every thread of the
// process, and one watcher thread takes them with sigwait and turns each into a quit request on the main thread.
//
// Why blocked everywhere: the web engine's helper processes inherit the signal mask of the thread that starts
// them. Blocked there, a Ctrl-C in the terminal (SIGINT to the whole foreground process group) cannot kill them
// while the quit guard keeps the window open. They still end with the shell: they leave when their connection to it
// closes, which the kernel does for a shell that was killed too.

#include "framework/App.h"

namespace tovrek {

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it starts later. Called first thing in
// main, before any thread or web view exists.
void block_stop_signals();

// Starts the watcher. Never fails the set-up: when the watcher cannot be started, a warning is logged and the calling
// thread unblocks both signals, so that they end the process at once as they would without any of this.
void watch_signals(framework::App const& app);

}
