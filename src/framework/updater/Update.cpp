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
#include "framework/updater/install/WaitingRelease.h"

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

BundleTarget target_of(UpdaterSettings const& settings, std::string const& version)
{
    return { settings.bundle_dir, settings.product_name, settings.identifier, settings.platform(), version,
        settings.unpack_limits };
}

// The signature says nothing about what it signs unless its trusted comment does: the release tooling signs
// "<product> <version> <platform key> <archive name>", and only a comment that names exactly the offered version
// and the manifest entry's platform is this release.
std::expected<void, std::string> check_release_identity(std::string const& comment, UpdaterSettings const& settings,
    std::string const& version, std::string const& platform_key)
{
    std::vector<std::string_view> words;
    std::string_view rest = comment;
    while (!rest.empty()) {
        auto space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        rest = space == rest.npos ? std::string_view() : rest.substr(space + 1);
    }
    if (words.size() != 4 || words[0] != settings.product_name || words[3].empty())
        return std::unexpected("the release signature does not name a release of " + settings.product_name
            + " (its trusted comment is \"" + comment + "\")");
    if (words[1] != version)
        return std::unexpected("the release is signed as version " + std::string(words[1]) + ", not as the offered "
            + version);
    if (words[2] != platform_key)
        return std::unexpected("the release is signed for " + std::string(words[2]) + ", not for " + platform_key);
    return {};
}

}

std::expected<std::filesystem::path, std::string> Update::download(DownloadProgress const& on_progress,
    std::function<void()> const& on_done) const
{
    // The key is checked before any byte is fetched: a download that could never verify is not worth making.
    auto key = MinisignKey::from_file_base64(m_settings.pubkey);
    if (!key)
        return std::unexpected(key.error());
    // Neither is a release worth fetching that could not be installed.
    auto bundle = replaceable_bundle(target_of(m_settings, m_version));
    if (!bundle)
        return std::unexpected(bundle.error());
    if (rejected_version(m_settings.bundle_dir) == m_version)
        return std::unexpected("version " + m_version + " did not start after an earlier update, so it is not "
            "installed again");

    BundleSlots slots(*bundle);
    auto verify = [&](std::filesystem::path const& file) -> std::expected<void, std::string> {
        int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected("the downloaded release cannot be read (" + std::string(std::strerror(errno)) + ")");
        auto comment = key->verify_file(fd, m_signature);
        ::close(fd);
        if (!comment)
            return std::unexpected(comment.error());
        return check_release_identity(*comment, m_settings, m_version, m_platform_key);
    };

    // Downloaded and verified in an earlier run: checked again, since it lay on disk meanwhile.
    if (auto ready = ready_release(slots, m_download_url, m_version)) {
        if (verify(*ready)) {
            if (on_done)
                on_done();
            return *ready;
        }
        discard_ready(slots);
    }

    if (m_index) {
        IndexExpectation expected { m_settings.product_name, m_settings.identifier, m_version, m_settings.platform() };
        auto assembled = assemble_release(slots, m_settings, *key, *m_index, expected, on_progress);
        if (assembled) {
            if (on_done)
                on_done();
            return *assembled;
        }
        if (assembled.error().failed)
            log::updater().warn("update {}: falling back to the full archive: {}", m_version, assembled.error().reason);
        else
            log::updater().info("update {}: fetching the full archive: {}", m_version, assembled.error().reason);
    }

    if (auto fetched = fetch_release(slots, m_settings, m_download_url, m_version, on_progress); !fetched)
        return std::unexpected(fetched.error());
    if (on_done)
        on_done();
    // Nothing of a file that fails is kept: continuing it could never make it verify.
    if (auto verified = verify(slots.download); !verified) {
        discard_download(slots);
        return std::unexpected(verified.error());
    }
    if (!keep_as_ready(slots)) {
        discard_download(slots);
        return std::unexpected(std::string("the downloaded release could not be kept beside the bundle"));
    }
    return slots.ready;
}

std::expected<void, std::string> Update::install(std::filesystem::path const& archive) const
{
    std::error_code not_a_folder;
    auto installed = std::filesystem::is_directory(std::filesystem::symlink_status(archive, not_a_folder))
        ? install_bundle_tree(archive, target_of(m_settings, m_version))
        : install_bundle(archive, target_of(m_settings, m_version));
    if (installed) {
        auto slots = download_slots(m_settings.bundle_dir);
        discard_ready(slots, m_version);
        discard_assembly(slots);
    }
    return installed;
}

}
