/*
 * Acts on the routes that route_navigation and route_new_window choose: a request stays in the
 * window, goes to the default browser, or is dropped with a log line. Every start of the browser
 * passes through hand_over, which asks m_openers first, and every refusal ends in refuse, which
 * writes through m_refusals. Both limits take their time from the clock given to the constructor.
 */
#include "links/LinkRouter.h"

#include "framework/Log.h"
#include "links/DownloadName.h"
#include "links/Links.h"
#include "links/Route.h"

namespace tovrek::links {

// m_clock is declared before m_refusals in the class, so it already holds the clock when
// m_refusals is built from it.
LinkRouter::LinkRouter(Clock clock)
    : m_clock(std::move(clock))
    , m_refusals("refused", m_clock)
{
}

bool LinkRouter::on_navigation(framework::Navigation const& navigation, std::optional<std::uint16_t> engine_port)
{
    auto const target = origin(navigation.url);
    switch (route_navigation(navigation, engine_port)) {
    case Route::Stay:
        return true;
    // The false after the switch keeps the address out of the window even when the browser opens
    // it.
    case Route::Browser:
        hand_over(navigation.url);
        break;
    case Route::NotWeb:
        refuse("not web", "link: refused to navigate the window to " + target);
        break;
    case Route::NotByUser:
        refuse("not by user", "link: refused to navigate the window to " + target + " - the user did not ask for it");
        break;
    case Route::OwnPageByPage:
        refuse("own page", "link: refused to navigate the window to " + target + " - only the shell shows its own pages");
        break;
    case Route::RedirectOffWeb:
        refuse("redirect", "link: refused a redirect to " + target + " - a redirect may lead only to the web");
        break;
    }
    return false;
}

void LinkRouter::on_new_window(framework::Navigation const& navigation)
{
    auto const target = origin(navigation.url);
    switch (route_new_window(navigation)) {
    case Route::Browser:
        hand_over(navigation.url);
        break;
    case Route::NotByUser:
        refuse("new window not by user", "link: refused a new window for " + target + " - the user did not ask for it");
        break;
    default:
        refuse("new window", "link: refused a new window for " + target);
        break;
    }
}

std::optional<std::string> LinkRouter::on_download(framework::DownloadRequest const& request)
{
    if (request.initiator != framework::Initiator::User) {
        refuse("download", "link: refused to save a file from " + origin(request.url) + " - the user did not ask for it");
        return std::nullopt;
    }
    return download_file_name(request.suggested_name);
}

void LinkRouter::hand_over(std::string const& url)
{
    // admit counts each start it allows, so it is asked only when a link is about to open. With
    // three starts per second, a fourth link within that second is refused and logged.
    if (m_openers.admit(m_clock()))
        open_in_browser(url);
    else
        refuse("too many links", "link: refused to open " + origin(url) + " in the browser - too many links in a short time");
}

void LinkRouter::refuse(std::string_view kind, std::string const& message)
{
    m_refusals.write(log::links(), spdlog::level::warn, kind, message);
}

}
