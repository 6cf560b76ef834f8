#pragma once

// A blocking HTTP client on libcurl. One request per call; no state is shared between calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrek {

// Which redirects a request follows. Loopback peers are answered where they are asked; a server on https may move
// a request only to another https address.
enum class Redirects {
    none,
    https_only, // at most max_https_redirects, every hop on https
};

inline constexpr long max_https_redirects = 5;

struct HttpRequest {
    std::string url;
    Redirects redirects = Redirects::none;
    std::vector<std::string> headers;        // "Name: value"
    std::chrono::milliseconds timeout{ 0 };   // the whole request, connect to end of body; 0 for none
    std::chrono::milliseconds connect_timeout{ 0 };
    long low_speed_limit = 0;                // bytes per second; with low_speed_time, aborts a stalled transfer
    std::chrono::seconds low_speed_time{ 0 };
    std::string user_agent;
    bool direct = false;                     // never through a proxy from the environment (loopback requests)
    // When set (and not direct), the request goes through this proxy: "http://host:port", "https://…",
    // "socks5h://…". Its failures (unreachable, asking for credentials) fail the request with a text that says so,
    // a 407 answer included.
    std::string proxy;
    // When set, the one authority whose certificates https peers may present, in place of the system's store.
    std::string ca_file;
    // When above 0, a body (announced or received) longer than this fails the request. Bodies that go to on_body
    // are the caller's to bound.
    std::size_t max_body = 0;
    // When set, takes the body chunk by chunk instead of HttpResponse::body, which
    // then stays empty: a large body goes straight where it is kept, without a second copy. Returning false aborts
    // the transfer.
    std::function<bool(std::string_view chunk)> on_body;
    // When set, sees the final response's status and headers once, before its first body byte (or once it is
    // complete when it has no body); returning false aborts the transfer. Lets a caller decide where a body goes
    // (a 206 continues a file, a 200 replaces it) before any of it arrives.
    std::function<bool(long status, std::vector<std::pair<std::string, std::string>> const& headers)> on_head;
};

struct HttpResponse {
    long status = 0;
    std::string reason; // the reason phrase of the status line, empty when the server sent none (HTTP/2)
    std::vector<std::pair<std::string, std::string>> headers; // the final response's, names in lower case
    std::string body;
};

// The value of the response header with this lower-case name, if the server sent it.
std::optional<std::string> header_value(std::vector<std::pair<std::string, std::string>> const& headers,
    std::string_view name);

// Performs a GET. Fails with libcurl's text on any transport failure, with its own text for a body over max_body,
// and with a text that starts with proxy_failure_start when the request's proxy fails it; every other HTTP status
// is a response (a redirect that is not followed included).
std::expected<HttpResponse, std::string> http_get(HttpRequest const& request);

inline constexpr std::string_view proxy_failure_start = "the proxy ";

// The text is such a failure, as http_get gave it or after a caller's "<what failed>: ".
inline bool names_proxy_failure(std::string_view text)
{
    return text.starts_with(proxy_failure_start) || text.find(": " + std::string(proxy_failure_start)) != text.npos;
}

// The proxy's URL without the user name and password it may carry, fit for a log line.
std::string proxy_display_name(std::string_view proxy);

}
