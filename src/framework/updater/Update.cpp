#include "framework/updater/Updater.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "framework/Log.h"
#include "framework/updater/install/BundleInstall.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/release/Minisign.h"
#include "framework/updater/install/ReleaseAssembly.h"
#include "framework/updater/install/BundleLock.h"
#include "framework/updater/install/ReleasePlace.h"
#include "framework/updater/install/WaitingRelease.h"
#include "framework/updater/release/ReleaseIdentity.h"
#include "support/FileDescriptor.h"
#include "support/HttpClient.h"

namespace tovrek::framework {

Update::Update(UpdaterSettings settings, std::string version, nlohmann::json raw_json, std::string download_url,
    std::string signature, std::string platform_key, std::optional<IndexOffer> index, bool required)
    : m_settings(std::move(settings))
    , m_version(std::move(version))
    , m_raw_json(std::move(raw_json))
    , m_download_url(std::move(download_url))
    , m_signature(std::move(signature))
    , m_platform_key(std::move(platform_key))
    , m_index(std::move(index))
    , m_required(required)
{
}

namespace {

// Used by both download() and install(), so the check before fetching and the install itself judge
// the bundle by the same values.
BundleTarget target_of(UpdaterSettings const& settings, std::string const& version)
{
    return { settings.bundle_dir, settings.product_name, settings.identifier, settings.platform(), version,
        settings.unpack_limits };
}

ReleaseIdentity identity_of(UpdaterSettings const& settings, std::string const& version, std::string const& platform_key,
    std::string const& url)
{
    return { settings.product_name, version, platform_key, url_file_name(url) };
}

}

bool Update::rejected() const
{
    return rejected_version(m_settings.bundle_dir) == m_version;
}

std::expected<void, std::string> Update::verify_archive(MinisignKey const& key, int fd) const
{
    auto comment = key.verify_file(fd, m_signature);
    if (!comment)
        return std::unexpected(comment.error());
    return check_release_identity(*comment, identity_of(m_settings, m_version, m_platform_key, m_download_url));
}

std::expected<std::filesystem::path, std::string> Update::download(DownloadProgress const& on_progress,
    std::function<void()> const& on_done, std::function<bool()> pause) const
{
    // The key is checked before any byte is fetched: a download that could never verify is not worth making.
    auto key = MinisignKey::from_file_base64(m_settings.pubkey);
    if (!key)
        return std::unexpected(key.error());
    // Neither is a release worth fetching that could not be installed.
    auto bundle = replaceable_bundle(target_of(m_settings, m_version));
    if (!bundle)
        return std::unexpected(bundle.error());
    if (rejected())
        return std::unexpected("version " + m_version + " did not start after an earlier update, so it is not "
            "installed again");
    // Only the process that runs the bundle writes beside it.
    {
        auto lock = BundleLock::acquire(*bundle);
        if (!lock)
            return std::unexpected(lock.error());
        if (claim_running_copy(*lock, *bundle) == RunningCopy::Another)
            return std::unexpected(std::string("another process runs this bundle, and only that one may update it"));
    }

    BundleSlots slots(*bundle);
    ReleasePlace place(slots, m_version);
    auto held = PlaceLock::take(place, PlaceLock::Make::Yes);
    if (!held)
        return std::unexpected(held.error());
    // What other offers left half done is of no use now that this one is offered; a release that waits verified
    // stays until this one is ready in turn.
    discard_places(slots, [&](ReleasePlace const& other) {
        return other.version != m_version && !holds_waiting_release(other);
    });
    auto ready = [&](std::filesystem::path path) -> std::expected<std::filesystem::path, std::string> {
        discard_places(slots, [&](ReleasePlace const& other) { return other.version != m_version; });
        return path;
    };
    auto verify = [&](std::filesystem::path const& file) -> std::expected<void, std::string> {
        FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return std::unexpected("the downloaded release cannot be read (" + std::string(std::strerror(errno)) + ")");
        return verify_archive(*key, fd.get());
    };

    // Downloaded and verified in an earlier run: checked again, since it lay on disk meanwhile.
    if (auto waiting = ready_release(place, m_download_url)) {
        if (verify(*waiting)) {
            if (on_done)
                on_done();
            return ready(*waiting);
        }
        discard_ready(place);
    }

    auto settings = m_settings;
    settings.pause_download = std::move(pause);
    auto paused = [&] { return settings.pause_download && settings.pause_download(); };
    if (paused())
        return std::unexpected(std::string(download_paused_text));
    // One floor for the whole fetch: objects and archive together, however many requests they take.
    DownloadPace pace(settings.min_download_rate, settings.download_rate_window);
    if (m_index) {
        auto assembled = assemble_release(place, slots.bundle, settings, pace, *key, *m_index, index_expectation(), on_progress);
        if (assembled) {
            if (on_done)
                on_done();
            return ready(*assembled);
        }
        if (paused()) // what arrived of the objects is kept; the archive waits as well
            return std::unexpected(std::string(download_paused_text));
        // A proxy that fails the objects is told once, by the archive's failure through it, not at every check.
        if (assembled.error().failed && !names_proxy_failure(assembled.error().reason))
            log::updater().warn("update {}: falling back to the full archive: {}", m_version, assembled.error().reason);
        else if (assembled.error().failed)
            log::updater().debug("update {}: falling back to the full archive: {}", m_version, assembled.error().reason);
        else
            log::updater().info("update {}: fetching the full archive: {}", m_version, assembled.error().reason);
    }

    if (auto fetched = fetch_release(place, settings, pace, m_download_url, on_progress); !fetched)
        return std::unexpected(fetched.error());
    if (on_done)
        on_done();
    // Nothing of a file that fails is kept: continuing it could never make it verify.
    if (auto verified = verify(place.download); !verified) {
        discard_download(place);
        return std::unexpected(verified.error());
    }
    if (!keep_as_ready(place)) {
        discard_download(place);
        return std::unexpected(std::string("the downloaded release could not be kept beside the bundle"));
    }
    return ready(place.ready);
}

IndexExpectation Update::index_expectation() const
{
    return { m_settings.product_name, m_settings.identifier, m_version, m_settings.platform(), url_file_name(m_index ? m_index->url : std::string()) };
}

std::expected<void, std::string> Update::install(std::filesystem::path const& archive) const
{
    auto key = MinisignKey::from_file_base64(m_settings.pubkey);
    if (!key)
        return std::unexpected(key.error());
    auto slots = download_slots(m_settings.bundle_dir);
    ReleasePlace place(slots, m_version);
    // Held until the install is done: no check removes or rewrites the release meanwhile.
    auto held = PlaceLock::take(place, PlaceLock::Make::No);
    if (!held)
        return std::unexpected("The update could not be installed: the downloaded release cannot be opened ("
            + held.error() + ").");
    ReleaseSeal seal;
    seal.archive = [&](int fd) { return verify_archive(*key, fd); };
    if (m_index)
        seal.tree = [&](std::filesystem::path const& tree) {
            return check_waiting_tree(tree, place.index, *key, m_index->signature, index_expectation());
        };
    std::error_code not_a_folder;
    auto installed = std::filesystem::is_directory(std::filesystem::symlink_status(archive, not_a_folder))
        ? install_bundle_tree(archive, target_of(m_settings, m_version), seal)
        : install_bundle(archive, target_of(m_settings, m_version), seal);
    if (installed)
        discard_tree(slots, place.folder);
    return installed;
}

}
