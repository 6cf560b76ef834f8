/*
 * Turns the path and body text of a page's call into a PageCall, then tells whether the permission
 * table admits it. The raw text passes the size and nesting limits before the parser sees it, the
 * path then picks which members of the body are read, and a refusal travels back as a sentence in
 * the error value. Parsing comes first, because the admission check works on the parsed kind and
 * name.
 */
#include "framework/PageCall.h"

namespace tovrek::framework {

namespace {

using nlohmann::json;

// The refusal sentences in parse_page_call spell out 1 MiB and 64, so changing either constant
// stops the build until that text follows.
static_assert(max_call_size == 1024 * 1024 && max_call_depth == 64, "the refusals below name these limits");

std::expected<std::string, std::string> string_member(json const& body, char const* key)
{
    if (!body.is_object())
        return std::unexpected(std::string("the call carries no object"));
    auto found = body.find(key);
    // is_string() has to come before get_ref, which throws on another type. An empty string is
    // refused like a missing member.
    if (found == body.end() || !found->is_string() || found->get_ref<std::string const&>().empty())
        return std::unexpected("the call carries no " + std::string(key));
    return found->get<std::string>();
}

// Moved out, not copied: a copy of a JSON value recurses once per level.
json take_member(json& body, char const* key)
{
    if (auto found = body.find(key); found != body.end())
        return std::move(*found);
    // A missing member reads as null, so an invoke without args still succeeds.
    return nullptr;
}

// Whether brackets outside strings open deeper than the limit anywhere in the text. One pass and no recursion,
// whatever the text; for valid JSON this is its nesting depth, and invalid JSON fails the parse anyway.
bool nested_deeper_than(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // An escape covers just the next character: in "a\\" the second backslash clears the
            // flag, so the quote after it closes the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 64th open bracket passes and the 65th ends the scan.
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count
            // round.
            --depth;
        }
    }
    return false;
}

}

std::expected<PageCall, std::string> parse_page_call(std::string_view path, std::string_view body_text)
{
    if (body_text.size() > max_call_size)
        return std::unexpected(std::string("the call is larger than 1 MiB"));
    if (nested_deeper_than(body_text, max_call_depth))
        return std::unexpected(std::string("the call is nested deeper than 64 levels"));
    // The false turns exceptions off: bad syntax yields a discarded value, tested next.
    json body = json::parse(body_text.begin(), body_text.end(), nullptr, false);
    if (body.is_discarded())
        return std::unexpected(std::string("the call's body is not JSON"));

    PageCall call;
    if (path == "/invoke") {
        auto name = string_member(body, "name");
        if (!name)
            return std::unexpected(name.error());
        call.kind = PageCallKind::Invoke;
        call.name = std::move(*name);
        call.value = take_member(body, "args");
        return call;
    }
    if (path == "/event/listen" || path == "/event/unlisten" || path == "/event/emit") {
        auto event = string_member(body, "event");
        if (!event)
            return std::unexpected(event.error());
        call.name = std::move(*event);
        if (path == "/event/listen") {
            call.kind = PageCallKind::Listen;
        } else if (path == "/event/unlisten") {
            call.kind = PageCallKind::Unlisten;
        } else {
            call.kind = PageCallKind::Emit;
            call.value = take_member(body, "payload");
        }
        return call;
    }
    if (path == "/window/close") {
        call.kind = PageCallKind::CloseWindow;
        return call;
    }
    if (path == "/app/info") {
        call.kind = PageCallKind::AppInfo;
        return call;
    }
    return std::unexpected(std::string("there is no such call"));
}

std::optional<std::string_view> right_needed(PageCallKind kind)
{
    switch (kind) {
    case PageCallKind::Invoke: return std::nullopt;
    case PageCallKind::Listen: return "event:listen";
    case PageCallKind::Unlisten: return "event:unlisten";
    case PageCallKind::Emit: return "event:emit";
    case PageCallKind::CloseWindow: return "window:close-own";
    case PageCallKind::AppInfo: return "app:info";
    }
    return std::nullopt;
}

bool is_admitted(Permissions const& permissions, std::string_view window, std::string_view origin, PageCall const& call)
{
    // Event rights cover the kind of call and not the event's name; call.name counts only for
    // Invoke, where it must be a granted command.
    if (auto right = right_needed(call.kind))
        return permissions.allows_right(window, origin, *right);
    return permissions.allows_command(window, origin, call.name);
}

}
