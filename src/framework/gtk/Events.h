#pragma once

// Which window's page listens to which application event. Registrations belong to the page, so they are
// cleared when a new page replaces it. Main thread only.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::framework::gtk {

class Events {
public:
    void add(std::string_view window, std::string_view event);
    void remove(std::string_view window, std::string_view event);
    void clear(std::string_view window);

    // The windows whose page listens to the event.
    std::vector<std::string> listeners(std::string_view event) const;

private:
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> m_by_window;
};

}
