#include "updater/UpdateCommands.h"

#include <exception>
#include <optional>

#include "framework/Log.h"
#include "lib/EngineQueries.h"
#include "lib/Sidecar.h"
#include "updater/BundleAccess.h"
#include "updater/UpdateCycle.h"
#include "updater/Updates.h"

namespace tovrek::updater {

void tovrek_check_update(framework::App const& app)
{
    // A check the page asks for downloads on a metered connection too; one running now serves the request.
    app.state<Updates>().page_asked.store(true);
    check_in_background(app, "update-check");
}

namespace {

// Clears `installing` on every way out but a restart, after which nothing may start another install.
class InstallingFlag {
public:
    explicit InstallingFlag(std::atomic<bool>& flag)
        : m_flag(flag)
    {
    }
    ~InstallingFlag()
    {
        if (!m_keep)
            m_flag.store(false);
    }
    InstallingFlag(InstallingFlag const&) = delete;
    InstallingFlag& operator=(InstallingFlag const&) = delete;
    void keep() { m_keep = true; }

private:
    std::atomic<bool>& m_flag;
    bool m_keep = false;
};

}

std::expected<void, std::string> tovrek_restart_to_update(framework::App const& app)
{
    auto& updates = app.state<Updates>();
    // Restart requests run on threads of their own; a second one while the first installs would otherwise be told
    // that nothing is ready.
    if (updates.installing.exchange(true))
        return std::unexpected(std::string("The update is already being installed."));
    InstallingFlag installing(updates.installing);

    auto& sidecar = app.state<Sidecar>();
    if (auto port = sidecar.port()) {
        auto jobs = engine_jobs(*port);
        if (jobs.image)
            return std::unexpected(std::string("An image is still generating. Restart when it has finished."));
        if (jobs.follow_on)
            return std::unexpected(std::string("Restart is off while something is generating, or while Tovrek checks "
                                               "an image that just landed. It comes back when that finishes."));
    }

    if (auto updater = app->make_updater(); updater && !user_can_write_bundle(updater->settings().bundle_dir))
        return std::unexpected(std::string(installed_for_all_users_text));

    std::optional<Pending> taken;
    {
        std::lock_guard lock(updates.pending_mutex);
        taken.swap(updates.pending);
        if (taken)
            updates.installing_version = taken->version;
    }
    if (!taken) {
        // A download refused because the bundle cannot be replaced leaves nothing pending; the page learns why.
        if (auto updater = app->make_updater(); updater)
            if (auto replaceable = updater->can_replace_bundle(); !replaceable)
                return std::unexpected(replaceable.error());
        return std::unexpected(std::string("No update is ready."));
    }

    // The page can say at once that the install has begun: it may take a while.
    push(app);
    std::expected<void, std::string> installed;
    try {
        installed = taken->update.install(taken->archive);
    } catch (std::exception const& error) {
        installed = std::unexpected(std::string(error.what()));
    }
    if (!installed) {
        // Anything a check stored during the install gives way to the update being put back.
        log::updater().warn("update {} could not be installed: {}", taken->version, installed.error());
        {
            std::lock_guard lock(updates.pending_mutex);
            updates.pending = std::move(taken);
            updates.installing_version.reset();
        }
        push(app);
        return std::unexpected(installed.error());
    }

    log::updater().info("update {} installed in place of {}, restarting into it", taken->version,
        taken->update.current_version());

    installing.keep();
    sidecar.stop();
    app->restart();
    return {};
}

}
