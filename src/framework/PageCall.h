#pragma once

// One call that a page makes through the page interface, as read from the channel, and whether the permission
// table admits it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/Permissions.h"

namespace tovrek::framework {

enum class PageCallKind {
    Invoke,      // a named command of the shell; name = command, value = its arguments
    Listen,      // start receiving an application event; name = event
    Unlisten,    // stop receiving it; name = event
    Emit,        // send an application event to every page that listens; name = event, value = payload
    CloseWindow, // close the calling page's own window, as its close button would
    AppInfo,     // the application's name, version and identifier
};

struct PageCall {
    PageCallKind kind = PageCallKind::Invoke;
    std::string name;
    nlohmann::json value;
};

// A page's call is refused when its body is larger or more deeply nested than this, before it is parsed: every
// later step (copies, the payload's text for other pages) then has bounded work and stack.
inline constexpr std::size_t max_call_size = 1024 * 1024;
inline constexpr std::size_t max_call_depth = 64;

// Reads a call from the channel path ("/invoke", "/event/listen", ...) and its JSON body. Fails with the reason
// when the path is unknown, the body is over the limits above, or it is not what that call carries.
std::expected<PageCall, std::string> parse_page_call(std::string_view path, std::string_view body);

// The page right a call needs; none for Invoke, which needs the command itself to be granted.
std::optional<std::string_view> right_needed(PageCallKind kind);

// Whether a page of this origin in this window may make the call.
bool is_admitted(Permissions const& permissions, std::string_view window, std::string_view origin, PageCall const& call);

}
