/*
 * Classifies a URL by its scheme, host and port and by who asked for it, without side effects.
 * Navigations pass the redirect check, then the asset scheme, then the pages that may stay; what
 * is left falls to the web rule, which new windows use directly. The first match decides, so the
 * order is part of the rule.
 */
#include "links/Route.h"

#include "framework/AssetScheme.h"
#include "links/ParsedUrl.h"

namespace tovrek::links {

namespace {

bool is_http(ParsedUrl const& parsed)
{
    return parsed.scheme == "http" || parsed.scheme == "https";
}

bool is_web(ParsedUrl const& parsed)
{
    return is_http(parsed) && parsed.host && !parsed.host->empty();
}

bool is_ours(ParsedUrl const& parsed, std::optional<std::uint16_t> engine_port)
{
    if (parsed.scheme == "blob" || parsed.scheme == "about")
        return true;
    // An empty asset_host turns this case off.
    if (is_http(parsed) && !framework::asset_host.empty() && parsed.host == framework::asset_host)
        return true;
    // The host is compared as text: with the engine on port 8080, localhost:8080 is judged as an
    // outside web address.
    return parsed.scheme == "http" && parsed.host == "127.0.0.1" && engine_port && parsed.port
        && *parsed.port == *engine_port;
}

Route route_web(ParsedUrl const& parsed, framework::Initiator initiator)
{
    if (!is_web(parsed))
        return Route::NotWeb;
    // Only Initiator::User reaches the browser; a web address loaded by the shell itself is
    // NotByUser too.
    return initiator == framework::Initiator::User ? Route::Browser : Route::NotByUser;
}

}

Route route_navigation(framework::Navigation const& navigation, std::optional<std::uint16_t> engine_port)
{
    auto parsed = ParsedUrl::parse(navigation.url);
    // Checked before anything else: the web engine may not survive following some redirects (to file:, say).
    if (navigation.redirect == framework::Redirect::Yes && !is_http(parsed))
        return Route::RedirectOffWeb;
    if (parsed.scheme == framework::asset_scheme)
        return navigation.initiator == framework::Initiator::Shell ? Route::Stay : Route::OwnPageByPage;
    if (is_ours(parsed, engine_port))
        return Route::Stay;
    return route_web(parsed, navigation.initiator);
}

Route route_new_window(framework::Navigation const& navigation)
{
    return route_web(ParsedUrl::parse(navigation.url), navigation.initiator);
}

}
