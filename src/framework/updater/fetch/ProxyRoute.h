#pragma once

// Which way a request to the update server goes: the proxy the desktop names for its address, or libcurl's own
// choice (the http_proxy family of environment variables) where the desktop names none, or straight to a server on
// this machine, which no proxy could reach.

#include <string>
#include <string_view>
#include <vector>

#include "support/HttpClient.h"

namespace tovrek::framework {

class Network;

struct ProxyRoute {
    enum class Kind { Direct, Default, Proxy };
    Kind kind = Kind::Default;
    std::string proxy; // with Proxy: what libcurl is given

    bool operator==(ProxyRoute const&) const = default;
};

// The host of a URL is this machine's loopback: 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_url(std::string_view url);

// The route for url given the desktop's answer for it (best first): the first proxy libcurl can use ("socks" is
// taken as SOCKS5 with names resolved by the proxy, as the desktop means it); "direct://" before any proxy, or
// nothing usable, leaves it to libcurl's defaults. A loopback URL is always direct.
ProxyRoute proxy_route(std::string_view url, std::vector<std::string> const& proxies);

// Asks the network (when there is one) for url's proxies and sets the request's route.
void route_request(HttpRequest& request, Network const* network);

}
