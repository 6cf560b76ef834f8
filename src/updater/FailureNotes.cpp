/*
 * The last text is compared and replaced under the mutex, but logged after release, so logging
 * holds up no other caller.
 */
#include "updater/FailureNotes.h"

#include "framework/Log.h"

namespace tovrek::updater {

void FailureNotes::failed(std::string text)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_last_told == text)
            return;
        m_last_told = text;
    }
    log::updater().warn("{}", text);
}

void FailureNotes::succeeded()
{
    std::lock_guard lock(m_mutex);
    m_last_told.reset();
}

}
