#pragma once

// Addresses whose loading took the web process down. Some loads crash the web engine every time (a redirect to a
// local file does, before the window is even asked about it); a page that starts such a load again after each
// reload would use up the window's allowance for crashes in seconds. The second time a load that the page or user
// started goes down the same way, its address is barred for the rest of the run.

#include <map>
#include <string>

namespace tovrek::framework {

class CrashingNavigations {
public:
    static constexpr int crashes_before_barred = 2;

    // The web process ended while a navigation to this address was under way. True when it is barred now.
    bool ended_during(std::string const& url);

    // Whether a navigation to this address is refused.
    bool barred(std::string const& url) const;

private:
    std::map<std::string, int> m_crashes;
};

}
