#include "updater/UpdateRecovery.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "framework/Log.h"
#include "framework/updater/install/BundleRecovery.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/install/Preflight.h"
#include "lib/MainWindow.h"
#include "lib/Sidecar.h"

namespace tovrek::updater {

namespace {

// This process runs a version on probation that has not shown its engine page yet, from this bundle. The path is
// the one found at the start: once an update has been installed, the running executable lives somewhere else.
std::atomic<bool> on_probation { false };
std::filesystem::path probation_bundle; // written once, before on_probation is first set
// The bundle whose update state was left to the process that runs it: that process also checks, downloads and
// installs, and this one never writes beside it. Written once, before any other thread runs.
std::optional<std::filesystem::path> skipped_bundle;

}

std::optional<std::filesystem::path> recover_update()
{
    auto bundle = framework::running_bundle();
    if (!bundle)
        return std::nullopt;
    switch (framework::recover_bundle(*bundle)) {
    case framework::Recovery::OnProbation:
        probation_bundle = *bundle;
        on_probation.store(true);
        return std::nullopt;
    case framework::Recovery::RolledBack:
        return *bundle / framework::shell_path;
    case framework::Recovery::Skipped:
        skipped_bundle = *bundle;
        return std::nullopt;
    case framework::Recovery::Nothing:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> recover_before_install()
{
    auto bundle = framework::running_bundle();
    if (!bundle)
        return std::nullopt;
    if (framework::recover_bundle(*bundle, framework::CountStart::No) == framework::Recovery::RolledBack)
        return *bundle / framework::shell_path;
    return std::nullopt;
}

void report_recovery()
{
    if (skipped_bundle)
        log::framework().info("another process runs {}: the update state beside it is left to that process",
            skipped_bundle->string());
}

bool another_copy_updates()
{
    return skipped_bundle.has_value();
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
