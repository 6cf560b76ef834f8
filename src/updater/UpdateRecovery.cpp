#include "updater/UpdateRecovery.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <thread>

#include "framework/Log.h"
#include "framework/updater/install/BundleRecovery.h"
#include "framework/updater/install/BundleSlots.h"
#include "lib/MainWindow.h"
#include "lib/Sidecar.h"

namespace tovrek::updater {

namespace {

// This process runs a version on probation that has not shown its engine page yet, from this bundle. The path is
// the one found at the start: once an update has been installed, the running executable lives somewhere else.
std::atomic<bool> on_probation { false };
std::filesystem::path probation_bundle; // written once, before on_probation is first set
// Another process ran this bundle when this one started: that one updates it, this one never writes beside it.
std::atomic<bool> beside_another { false };

}

bool recover_update(framework::App const& app)
{
    auto bundle = framework::running_bundle();
    if (!bundle)
        return true;
    switch (framework::recover_bundle(*bundle)) {
    case framework::Recovery::OnProbation:
        probation_bundle = *bundle;
        on_probation.store(true);
        return true;
    case framework::Recovery::RolledBack:
        // The bundle's shell is now the previous version's: the restart starts it in place of this process. Posted,
        // as the loop that ends for it does not run yet.
        (void)app->post([app] { app->restart(); });
        return false;
    case framework::Recovery::Skipped:
        beside_another.store(true);
        return true;
    case framework::Recovery::Nothing:
        return true;
    }
    return true;
}

bool another_copy_updates()
{
    return beside_another.load();
}

void confirm_update(framework::App const& app, std::string_view window)
{
    if (window != main_window || !on_probation.load())
        return;
    auto port = app.state<Sidecar>().port();
    if (!port || app->page_origin(window) != "http://127.0.0.1:" + std::to_string(*port))
        return;
    if (!on_probation.exchange(false))
        return;
    try {
        std::thread([] { framework::confirm_bundle(probation_bundle); }).detach();
    } catch (std::exception const& error) {
        log::updater().warn("the update could not be confirmed: {}", error.what());
    }
}

void start_failed(std::string const& reason)
{
    if (on_probation.exchange(false))
        framework::record_start_failure(probation_bundle, reason);
}

}
