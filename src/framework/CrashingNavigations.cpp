#include "framework/CrashingNavigations.h"

#include <algorithm>
#include <utility>

namespace tovrek::framework {

namespace {

// Frames may ask for many navigations before the main frame moves; only the last few can be the main frame's.
constexpr std::size_t allowed_kept = 16;

}

void CrashingNavigations::allowed(Navigation const& navigation)
{
    m_allowed.push_back(navigation);
    if (m_allowed.size() > allowed_kept)
        m_allowed.pop_front();
}

void CrashingNavigations::main_frame_started(std::string const& url)
{
    // The newest allowed navigation to this address is the one that started; a load the shell made is none of them.
    auto found = std::find_if(m_allowed.rbegin(), m_allowed.rend(),
        [&](Navigation const& navigation) { return navigation.url == url; });
    m_under_way = found == m_allowed.rend() ? std::nullopt : std::optional(*found);
    m_allowed.clear();
}

void CrashingNavigations::main_frame_settled()
{
    m_under_way.reset();
    m_allowed.clear();
}

EndedDuring CrashingNavigations::process_ended()
{
    auto under_way = std::exchange(m_under_way, std::nullopt);
    m_allowed.clear();
    if (!under_way || under_way->initiator != Initiator::Page)
        return EndedDuring::Other;
    m_barred.insert(place_of(under_way->url));
    return EndedDuring::PageNavigation;
}

void CrashingNavigations::user_acted()
{
    m_barred.clear();
}

bool CrashingNavigations::barred(std::string const& url) const
{
    return m_barred.size() >= places_before_all_barred || m_barred.contains(place_of(url));
}

std::string CrashingNavigations::place_of(std::string const& url)
{
    return url.substr(0, url.find_first_of("?#"));
}

}
