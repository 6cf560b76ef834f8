/*
 * Decides when a release waits for an unmetered connection and when a check takes it up again. A
 * page request overrides the wait and is kept in the shared Updates state by version, so it
 * outlives the check that saw it. Without a network object, nothing pauses and nothing resumes.
 */
#include "updater/MeteredWait.h"

#include <memory>
#include <mutex>

#include "framework/Log.h"
#include "updater/UpdateCycle.h"
#include "updater/Updates.h"

namespace tovrek::updater {

std::function<bool()> metered_pause(framework::App const& app, std::string const& version, bool page_asked)
{
    auto& updates = app.state<Updates>();
    // Shared, so copies of the returned function see one flag; once it is true, the download no
    // longer pauses for metering.
    auto asked = std::make_shared<bool>(page_asked);
    {
        std::lock_guard lock(updates.pending_mutex);
        if (page_asked)
            updates.asked_for = version;
        else if (updates.asked_for == version)
            *asked = true;
    }
    return [&updates, network = app->network(), version, asked] {
        if (*asked)
            return false;
        // The page asked for a check while this one runs: that request is for this release.
        if (updates.page_asked.load()) {
            std::lock_guard lock(updates.pending_mutex);
            // Remembered by version: a later metered_pause for the same release starts with the
            // flag set, while another version does not.
            updates.asked_for = version;
            *asked = true;
            return false;
        }
        return network && network->metered();
    };
}

void wait_for_unmetered(framework::App const& app, std::string const& version)
{
    auto& updates = app.state<Updates>();
    bool told;
    {
        std::lock_guard lock(updates.last_mutex);
        // False for a first wait or a different version, so each of those logs its own line.
        told = updates.waiting_for_unmetered == version;
    }
    if (!told)
        log::updater().info("update {} is not downloaded while the connection is metered; it is once the "
                            "connection is not, or when the page asks for it", version);
    updates.failures.succeeded();
    settle_waiting_for_unmetered(app, version);
}

bool resume_due(framework::App const& app)
{
    auto& updates = app.state<Updates>();
    {
        std::lock_guard lock(updates.last_mutex);
        if (!updates.waiting_for_unmetered)
            return false;
    }
    auto network = app->network();
    return network && !network->metered();
}

framework::NetworkWatch resume_when_unmetered(framework::App const& app)
{
    auto network = app->network();
    if (!network)
        return {};
    // The callback holds its own copy of app because it runs after this function has returned.
    return network->on_metered_change([app](bool metered) {
        if (!metered && resume_due(app))
            check_in_background(app, "update-resume");
    });
}

}
