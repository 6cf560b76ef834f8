/*
 * Follows a main-frame navigation from allowed through started to settled or ended, and bars its
 * place if the process ends while a page-started one is under way.
 */
#include "framework/CrashingNavigations.h"

#include <utility>

namespace tovrek::framework {

namespace {

// Frames may ask for many navigations before the main frame moves; only the last one can be the main frame's.
constexpr std::size_t allowed_kept = 4;

}

void CrashingNavigations::allowed(Navigation const& navigation)
{
    m_allowed.push_back(navigation);
    if (m_allowed.size() > allowed_kept)
        m_allowed.pop_front();
}

void CrashingNavigations::main_frame_started()
{
    // Shell navigations are not remembered, so an end during one reports Other.
    if (m_allowed.empty() || m_allowed.back().initiator == Initiator::Shell)
        m_under_way.reset();
    else
        m_under_way = m_allowed.back();
    m_allowed.clear();
}

void CrashingNavigations::main_frame_settled()
{
    m_under_way.reset();
    m_allowed.clear();
}

EndedDuring CrashingNavigations::process_ended()
{
    // Taken out at once, so a second end without a new start bars nothing.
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
