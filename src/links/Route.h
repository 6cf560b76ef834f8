#pragma once

// Where a navigation or a new-window request goes: the rule alone, with no hand-over and no log line.

#include <cstdint>
#include <optional>

#include "framework/Navigation.h"

namespace tovrek::links {

enum class Route {
    Stay,          // the window shows it
    Browser,       // refused in the window; a web address the user asked for goes to the default browser
    NotWeb,        // refused: not one of our pages and not a web address
    NotByUser,     // refused: a web address that the page asked for on its own (a frame, a script, a refresh)
    OwnPageByPage, // refused: the start page's scheme, which only the shell itself may show
    RedirectOffWeb, // refused: a redirect to anything but http(s)
};

// The navigation rule. Stays: blob:, about:, http(s) on the asset host, "http://127.0.0.1:<engine port>", and the
// asset scheme when the shell itself loads it. A redirect may lead only to http(s); from there on it is judged like
// any other navigation.
Route route_navigation(framework::Navigation const& navigation, std::optional<std::uint16_t> engine_port);

// The new-window rule: no window ever opens; a web address the user asked for goes to the browser.
Route route_new_window(framework::Navigation const& navigation);

}
