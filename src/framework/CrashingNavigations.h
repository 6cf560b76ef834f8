#pragma once

// What a window's page was doing when its web process ended. Some loads end the web engine every time (a redirect
// to a local file does, before the window is even asked about it). A page that starts such a load again after each
// reload, from a fresh address each time, would use up the window's allowance for ends in seconds. So an end while
// a navigation that the page started itself is under way in the main frame is not held against the page: that
// navigation (by origin and path, whatever the query) is refused until the user next acts in the page, and after a
// few such places every navigation the page starts itself is. Ends at any other time (a kill from outside, out of
// memory, a frame or a download the user clicked) count as before and bar nothing.

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "framework/Navigation.h"

namespace tovrek::framework {

class CrashingNavigations {
public:
    // Places barred since the user last acted before every navigation the page starts is refused.
    static constexpr std::size_t places_before_all_barred = 3;

    // A navigation in some frame was allowed, the shell's own included.
    void allowed(Navigation const& navigation);
    // The main frame started loading: the navigation allowed last is its own (the view's address does not name it
    // yet at this point). A frame's, allowed since the main frame last started or settled, never starts this way.
    void main_frame_started();
    // The main frame's load replaced the page, finished or failed: nothing is under way any more.
    void main_frame_settled();

    // The web process ended. Says whether a navigation the page started was under way; that one is barred now.
    EndedDuring process_ended();

    // The user clicked or pressed a key that led to a navigation: what was barred is allowed again.
    void user_acted();

    // Whether a navigation that the page started itself to this address is refused.
    bool barred(std::string const& url) const;

private:
    static std::string place_of(std::string const& url);

    std::deque<Navigation> m_allowed;      // allowed since the main frame last started or settled, newest last
    std::optional<Navigation> m_under_way; // the main frame's, from its start until it settles
    std::set<std::string> m_barred;        // origins and paths
};

}
