#include "framework/CrashingNavigations.h"

namespace tovrek::framework {

bool CrashingNavigations::ended_during(std::string const& url)
{
    return ++m_crashes[url] >= crashes_before_barred;
}

bool CrashingNavigations::barred(std::string const& url) const
{
    auto found = m_crashes.find(url);
    return found != m_crashes.end() && found->second >= crashes_before_barred;
}

}
