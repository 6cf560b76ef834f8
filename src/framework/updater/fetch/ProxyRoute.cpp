/*
 * Chooses how a request travels and writes the choice into it. The URL is first tested for
 * loopback, which settles the route without asking the desktop; otherwise the desktop's list is
 * walked in order until an entry decides.
 */
#include "framework/updater/fetch/ProxyRoute.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "framework/Network.h"

namespace tovrek::framework {

namespace {

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The URL's host as libcurl reads it, an IPv6 address without its brackets; empty when it does not parse.
std::string host_of(std::string_view url)
{
    // The handle frees itself on each return, but the host string belongs to the caller and needs
    // curl_free once it is copied. Schemes libcurl does not support are still parsed.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK
        || curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
        return {};
    std::string text(host);
    curl_free(host);
    if (text.starts_with('[') && text.ends_with(']'))
        text = text.substr(1, text.size() - 2);
    return text;
}

}

bool is_loopback_url(std::string_view url)
{
    auto host = lower(host_of(url));
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1")
        return true;
    if (!host.starts_with("127."))
        return false;
    // A dotted quad, not a name that merely starts with the digits.
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

ProxyRoute proxy_route(std::string_view url, std::vector<std::string> const& proxies)
{
    if (is_loopback_url(url))
        return { ProxyRoute::Kind::Direct, "" };
    static constexpr std::array<std::string_view, 6> usable { "http", "https", "socks4", "socks4a", "socks5", "socks5h" };
    for (auto const& proxy : proxies) {
        // An entry without a scheme is skipped, as is one whose scheme is not in the list above;
        // neither ends the search.
        auto scheme_end = proxy.find("://");
        if (scheme_end == proxy.npos)
            continue;
        auto scheme = lower(std::string_view(proxy).substr(0, scheme_end));
        // This returns the Default kind, not Direct, so libcurl's environment variables still
        // count.
        if (scheme == "direct")
            return {};
        if (scheme == "socks")
            return { ProxyRoute::Kind::Proxy, "socks5h" + proxy.substr(scheme_end) };
        if (std::find(usable.begin(), usable.end(), scheme) != usable.end())
            return { ProxyRoute::Kind::Proxy, proxy };
    }
    return {};
}

void route_request(HttpRequest& request, Network const* network)
{
    auto route = proxy_route(request.url, is_loopback_url(request.url) || !network
            ? std::vector<std::string>() : network->proxies_for(request.url));
    // Both fields are set whatever the route, so no earlier value in the request survives.
    request.direct = route.kind == ProxyRoute::Kind::Direct;
    request.proxy = route.kind == ProxyRoute::Kind::Proxy ? route.proxy : std::string();
}

}
