#include "updater/UpdateRecovery.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "framework/Log.h"
#include "framework/updater/BundleSlots.h"
#include "lib/MainWindow.h"
#include "lib/Sidecar.h"

namespace tovrek::updater {

void recover_update(char** argv)
{
    log::init();
    auto bundle = framework::running_bundle();
    if (!bundle || framework::recover_bundle(*bundle) != framework::Recovery::RolledBack)
        return;
    auto shell = *bundle / "bin/tovrek";
    std::fflush(nullptr);
    ::execv(shell.c_str(), argv);
    log::updater().error("the previous version could not be started: {}", std::strerror(errno));
}

void confirm_update(framework::App const& app, std::string_view window)
{
    static std::atomic<bool> confirmed { false };
    if (window != main_window || confirmed.load())
        return;
    auto port = app.state<Sidecar>().port();
    if (!port || app->page_origin(window) != "http://127.0.0.1:" + std::to_string(*port))
        return;
    if (confirmed.exchange(true))
        return;
    auto bundle = framework::running_bundle();
    if (!bundle)
        return;
    try {
        std::thread([bundle = *bundle] { framework::confirm_bundle(bundle); }).detach();
    } catch (std::exception const& error) {
        log::updater().warn("the previous version could not be removed: {}", error.what());
    }
}

}
