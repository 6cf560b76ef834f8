/*
 * Installs a release from a local file over the running bundle and returns the path of the shell
 * to start next. It finds the bundle, settles the signature path, checks write access and only
 * then calls the framework's installer. The first step to fail ends the call with an exit status
 * and a sentence.
 */
#include "updater/FileUpdate.h"

#include "framework/Log.h"
#include "framework/updater/Updater.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/install/Preflight.h"
#include "updater/BundleAccess.h"

namespace tovrek::updater {

namespace {

int status_of(framework::FileRefusal refusal)
{
    switch (refusal) {
    case framework::FileRefusal::Unreadable:
        return update_unreadable_status;
    case framework::FileRefusal::BadSignature:
        return update_bad_signature_status;
    case framework::FileRefusal::NotNewer:
        return update_not_newer_status;
    case framework::FileRefusal::OtherPlatform:
        return update_other_platform_status;
    case framework::FileRefusal::CannotReplace:
        return update_cannot_replace_status;
    case framework::FileRefusal::InstallFailed:
        return update_install_failed_status;
    }
    // Reached only by a value outside the enumerators; without a default case, the compiler can
    // warn when a new enumerator has no status.
    return update_install_failed_status;
}

}

std::expected<std::filesystem::path, FileUpdateRefused> install_update_from_file(framework::Config const& config,
    std::filesystem::path const& archive, std::filesystem::path signature)
{
    auto bundle = framework::running_bundle();
    if (!bundle)
        return std::unexpected(FileUpdateRefused { update_cannot_replace_status,
            "the application bundle of this copy cannot be found" });
    // The suffix goes after the whole name, so release.zip is paired with release.zip.minisig.
    if (signature.empty())
        signature = archive.string() + ".minisig";
    auto settings = framework::updater_settings_from(config, *bundle);
    if (!user_can_write_bundle(*bundle))
        return std::unexpected(FileUpdateRefused { update_cannot_replace_status, installed_for_all_users_text });

    auto installed = framework::install_release_file(settings, { archive, signature });
    if (!installed) {
        log::updater().warn("the update from {} was not installed: {}", archive.string(), installed.error().text);
        return std::unexpected(FileUpdateRefused { status_of(installed.error().kind), installed.error().text });
    }
    log::updater().info("update {} installed from {} in place of {}, starting it", *installed, archive.string(),
        config.version);
    // Nothing is started here; the caller gets the shell's path inside the same bundle path as
    // before.
    return *bundle / framework::shell_path;
}

}
