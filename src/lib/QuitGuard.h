#pragma once

// The quit guard: no quit may cut off an image that has been paid for, and a quit waits (up to a limit) for the
// follow-on work that comes after an image. Its state is the Sidecar's two flags.

#include <chrono>
#include <cstdint>

#include "framework/App.h"

namespace tovrek {

// How long a refused quit waits for follow-on work before it goes through anyway.
inline constexpr std::chrono::milliseconds follow_on_limit = std::chrono::seconds(65);

// Judges one quit request, on the main thread. True refuses it: the user is asked (an image is generating) or the
// quit waits for follow-on work and then happens by itself. False lets it go on.
bool refuse_stop(framework::App const& app);

// A quit from outside the app's own exit (the window's close, a stop signal): judged once, then the exit it becomes
// goes through on that judgement instead of asking the engine again. True when the app is exiting.
bool quit_unless_refused(framework::App const& app);

// Tells the main window's page whether a quit waits for follow-on work (window.__tovrekQuit and "tovrek-quit").
// Any thread; does nothing without a main window.
void push_quit(framework::App const& app);

// Waits on a thread of its own until the engine reports no follow-on work or `limit` has passed, then asks to
// exit, unless a second quit request took the wait over meanwhile. Returns at once. If the thread cannot be
// started, the wait is called off: the page is told, an error is logged, and the user may ask again.
void wait_for_follow_ons(framework::App const& app, std::uint16_t port,
    std::chrono::milliseconds limit = follow_on_limit);

}
