// The URL rules: what stays in the window, what goes to the browser, what counts as a web URL, and the origin that
// log lines show.

#include "FuzzSupport.h"
#include "links/Links.h"
#include "links/Route.h"

using tovrek::fuzz::require;

namespace {

// Fixed, so that an input gives the same result on every replay.
constexpr std::uint16_t engine_port = 41234;

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string url(tovrek::fuzz::text_of(data, size));

    auto origin = tovrek::links::origin(url);
    auto scheme_end = origin.find(':');
    // This must hold even for empty or malformed input, so origin has to name some scheme for
    // whatever it is given.
    require(scheme_end != std::string::npos && scheme_end > 0, "an origin starts with a scheme");
    auto rest = std::string_view(origin).substr(scheme_end + 1);
    if (rest.starts_with("//"))
        rest.remove_prefix(2);
    // No user, port, path, query or fragment, and nothing that could break a log line.
    for (char c : rest) {
        require(c != '@' && c != '/' && c != '?' && c != '#', "an origin is scheme and host only");
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and
        // non-ASCII text would fail as control characters.
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "an origin has no control characters");
    }

    bool web = tovrek::links::is_web(url);
    // One direction only: an http origin does not oblige is_web to say yes.
    require(!web || origin.starts_with("http://") || origin.starts_with("https://"), "web URLs are http(s)");

    using tovrek::framework::Initiator;
    using tovrek::framework::Redirect;
    using tovrek::links::Route;
    // Three initiators and two redirect values make six navigations, each routed without and with
    // the engine's port. Since nothing else differs between the two calls, a change of route comes
    // from the port alone.
    for (auto initiator : { Initiator::Shell, Initiator::User, Initiator::Page }) {
        for (auto redirect : { Redirect::No, Redirect::Yes }) {
            tovrek::framework::Navigation navigation { url, initiator, redirect };
            auto without_engine = tovrek::links::route_navigation(navigation, std::nullopt);
            auto with_engine = tovrek::links::route_navigation(navigation, engine_port);
            bool stays_without_engine = without_engine == Route::Stay;
            bool stays_with_engine = with_engine == Route::Stay;
            require(!stays_without_engine || stays_with_engine, "knowing the engine only lets more stay");
            if (stays_with_engine && !stays_without_engine)
                require(origin == "http://127.0.0.1", "only the engine page stays because of the engine");
            if (stays_without_engine)
                require(!web, "no web URL stays before the engine is known");
            // A web address that the shell or a page navigates to must therefore get a route other
            // than Browser.
            require(with_engine != Route::Browser || (web && initiator == Initiator::User),
                "only web addresses the user asked for go to the browser");
            // A server may not redirect the window to a tovrek: page, whoever began the
            // navigation.
            if (redirect == Redirect::Yes && stays_with_engine)
                require(origin.starts_with("http://") || origin.starts_with("https://"), "a redirect stays only on http(s)");
            // Of the six combinations, just Shell without a redirect may keep a tovrek: address in
            // the window.
            if (origin.starts_with("tovrek:") && stays_with_engine)
                require(initiator == Initiator::Shell && redirect == Redirect::No, "only the shell shows its own pages");
        }
    }
    return 0;
}
