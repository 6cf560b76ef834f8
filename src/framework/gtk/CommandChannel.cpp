/*
 * Takes a page's request through a row of checks and hands it to the handler only when all have
 * passed: method and headers, the window of the web view, the body, its parse, then the
 * permissions. Each refusal answers the request with a JSON string and ends there. After the
 * handler, the reply's kind decides whether the request is answered now, held without an answer,
 * or held as a LaterCall until its caller settles it.
 */
#include "framework/gtk/CommandChannel.h"

#include <webkit2/webkit2.h>

#include "framework/AssetScheme.h"
#include "framework/Log.h"

namespace tovrek::framework::gtk {

namespace {

std::string_view kind_name(PageCallKind kind)
{
    switch (kind) {
    case PageCallKind::Invoke: return "command";
    case PageCallKind::Listen: return "listen";
    case PageCallKind::Unlisten: return "unlisten";
    case PageCallKind::Emit: return "emit";
    case PageCallKind::CloseWindow: return "close window";
    case PageCallKind::AppInfo: return "app info";
    }
    return "call";
}

// At most one byte more than a call may have: enough for the parse to refuse it, without holding all of it.
std::optional<std::string> read_body(WebKitURISchemeRequest* request)
{
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    // No stream means a request without a body, which is an empty text and not a failure; the
    // parse decides whether that will do.
    if (!stream)
        return std::string();
    std::string body;
    char buffer[16384];
    for (;;) {
        gsize read = 0;
        // This call fills the whole buffer unless the stream ends, which is why a short read below
        // marks the end. A body of exactly 16384 bytes takes a second read that returns 0.
        if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &read, nullptr, nullptr))
            return std::nullopt;
        body.append(buffer, read);
        if (body.size() > max_call_size) {
            body.resize(max_call_size + 1);
            return body;
        }
        if (read < sizeof buffer)
            return body;
    }
}

// Answers the call. The origin, when known, is allowed to read the answer so that a refusal reaches the page as
// a rejection with its text rather than as a failed load.
void respond(WebKitURISchemeRequest* request, guint status, nlohmann::json const& value, char const* origin)
{
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw here and leave
    // the request without an answer.
    auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto* bytes = g_bytes_new(text.data(), text.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so ours can go at once.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(text.size())));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/json");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (origin)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}

// A call kept open beyond handle(). It holds its own reference to the request and a copy of the
// origin, since the header's text belongs to the request. It can be answered once at most.
struct CommandChannel::LaterCall {
    GObjectPtr<WebKitURISchemeRequest> request; // empty once answered
    std::string origin;

    void settle(CommandReply const& reply)
    {
        // Replies after the first are ignored, and so are Never and Later, which carry no answer.
        if (!request || (reply.kind != CommandReply::Kind::Resolve && reply.kind != CommandReply::Kind::Reject))
            return;
        respond(request.get(), reply.kind == CommandReply::Kind::Resolve ? 200 : 400, reply.value,
            origin.empty() ? nullptr : origin.c_str());
        // Dropping the reference also marks this call as answered, which the sweep at the start of
        // handle() looks for.
        request = {};
    }
};

CommandChannel::CommandChannel(Permissions permissions, WindowOf window_of, Handler handler)
    : m_permissions(std::move(permissions))
    , m_window_of(std::move(window_of))
    , m_handler(std::move(handler))
{
}

void CommandChannel::handle(WebKitURISchemeRequest* request)
{
    // settle() cannot reach the list that holds its call, so answered calls stay there until the
    // next request arrives and removes them.
    std::erase_if(m_later, [](auto const& later) { return !later->request; });

    auto* headers = webkit_uri_scheme_request_get_http_headers(request);
    char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    char const* marker = headers ? soup_message_headers_get_one(headers, std::string(command_marker).c_str()) : nullptr;
    char const* method = webkit_uri_scheme_request_get_http_method(request);

    // Forms, images, navigations and no-cors fetches cannot carry the marker; only a page's own fetch can.
    if (!method || std::string_view(method) != "POST" || !marker || !origin) {
        respond(request, 400, "the call is not a page interface call", origin);
        return;
    }

    auto* web_view = webkit_uri_scheme_request_get_web_view(request);
    auto window = web_view ? m_window_of(web_view) : std::nullopt;
    if (!window) {
        respond(request, 403, not_allowed, origin);
        return;
    }

    auto body = read_body(request);
    if (!body) {
        respond(request, 400, "the call's body could not be read", origin);
        return;
    }
    auto call = parse_page_call(webkit_uri_scheme_request_get_path(request), *body);
    if (!call) {
        respond(request, 400, call.error(), origin);
        return;
    }

    if (!is_admitted(m_permissions, *window, origin, *call)) {
        auto line = fmt::format("a page call was refused: {} from {} in window {}", kind_name(call->kind), origin, *window);
        m_refusals.write(log::framework(), spdlog::level::warn, line, line);
        respond(request, 403, not_allowed, origin);
        return;
    }

    // This exists before the handler runs because the caller's settle function needs it. The
    // function holds it weakly: after any reply other than Later it is destroyed on return, and
    // settling then does nothing. A handler may also settle before it returns Later, as the local
    // pointer still keeps the call alive.
    auto later = std::make_shared<LaterCall>(LaterCall { GObjectPtr<WebKitURISchemeRequest>::retain(request), origin });
    Caller caller { *window, origin, web_view, [weak = std::weak_ptr<LaterCall>(later)](CommandReply const& reply) {
                       if (auto call = weak.lock())
                           call->settle(reply);
                   } };
    auto reply = m_handler(caller, *call);
    switch (reply.kind) {
    case CommandReply::Kind::Resolve:
        respond(request, 200, reply.value, origin);
        break;
    case CommandReply::Kind::Reject:
        respond(request, 400, reply.value, origin);
        break;
    case CommandReply::Kind::Never:
        // The request is kept without an answer until release_pending().
        m_pending.push_back(GObjectPtr<WebKitURISchemeRequest>::retain(request));
        break;
    case CommandReply::Kind::Later:
        // From here on the list is what keeps the call alive for its settle function.
        m_later.push_back(std::move(later));
        break;
    }
}

}
