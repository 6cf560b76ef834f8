#pragma once

// The permission table: which window and page origin may call which command or use which page right.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Config.h"

namespace tovrek::framework {

class Permissions {
public:
    explicit Permissions(Config const& config);

    // Whether a page of this origin in this window may call the command.
    bool allows_command(std::string_view window, std::string_view origin, std::string_view command) const;

    // Whether a page of this origin in this window may use the page right (e.g. "event:listen").
    bool allows_right(std::string_view window, std::string_view origin, std::string_view right) const;

private:
    // One grant with its permissions resolved into the commands and rights they admit.
    struct Entry {
        std::vector<std::string> windows;
        std::vector<std::string> origins;
        std::set<std::string, std::less<>> commands;
        std::set<std::string, std::less<>> rights;
    };

    std::vector<Entry const*> entries_for(std::string_view window, std::string_view origin) const;

    std::vector<Entry> m_entries;
};

// Whether a serialised origin ("scheme://host[:port]", as the web engine reports it) matches a grant's pattern:
// "local" is the application's own asset origin; "scheme://host:*" is that scheme and host exactly, on any port
// (the scheme's default port, which the origin leaves out, included); anything else must be equal.
bool origin_matches(std::string_view pattern, std::string_view origin);

}
