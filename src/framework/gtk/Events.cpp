/*
 * Records which windows listen to which events, as a set of event names for each window. Adding
 * creates a window's set on demand and removing drops it once empty, so only windows with a
 * listener have an entry.
 */
#include "framework/gtk/Events.h"

namespace tovrek::framework::gtk {

void Events::add(std::string_view window, std::string_view event)
{
    auto found = m_by_window.find(window);
    if (found == m_by_window.end())
        found = m_by_window.emplace(std::string(window), std::set<std::string, std::less<>>()).first;
    // Adding the same event twice leaves one entry, so a single remove ends it.
    found->second.emplace(event);
}

void Events::remove(std::string_view window, std::string_view event)
{
    auto found = m_by_window.find(window);
    if (found == m_by_window.end())
        return;
    if (auto registered = found->second.find(event); registered != found->second.end())
        found->second.erase(registered);
    if (found->second.empty())
        m_by_window.erase(found);
}

void Events::clear(std::string_view window)
{
    if (auto found = m_by_window.find(window); found != m_by_window.end())
        m_by_window.erase(found);
}

std::vector<std::string> Events::listeners(std::string_view event) const
{
    std::vector<std::string> windows;
    // The map is ordered, so windows come out sorted by name, each at most once.
    for (auto const& [window, events] : m_by_window)
        if (events.contains(event))
            windows.push_back(window);
    return windows;
}

}
