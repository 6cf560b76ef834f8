#include "framework/updater/Updater.h"

#include "framework/updater/BundleInstall.h"
#include "framework/updater/BundleSlots.h"
#include "framework/updater/DownloadPace.h"
#include "framework/updater/HttpStatus.h"
#include "framework/updater/Minisign.h"
#include "framework/updater/ServerRequest.h"
#include "support/HttpClient.h"

namespace tovrek::framework {

Update::Update(UpdaterSettings settings, std::string version, nlohmann::json raw_json, std::string download_url,
    std::string signature, std::string platform_key)
    : m_settings(std::move(settings))
    , m_version(std::move(version))
    , m_raw_json(std::move(raw_json))
    , m_download_url(std::move(download_url))
    , m_signature(std::move(signature))
    , m_platform_key(std::move(platform_key))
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

std::string duration_text(std::chrono::milliseconds time)
{
    if (time.count() % 60000 == 0)
        return std::to_string(time.count() / 60000) + " minutes";
    if (time.count() % 1000 == 0)
        return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

}

std::expected<std::vector<std::uint8_t>, std::string> Update::download(
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> const& on_chunk,
    std::function<void()> const& on_done) const
{
    // The key is checked before any byte is fetched: a download that could never verify is not worth making.
    auto key = MinisignKey::from_file_base64(m_settings.pubkey);
    if (!key)
        return std::unexpected(key.error());
    // Neither is a release worth fetching that could not be installed.
    if (auto bundle = replaceable_bundle(target_of(m_settings, m_version)); !bundle)
        return std::unexpected(bundle.error());
    if (rejected_version(m_settings.bundle_dir) == m_version)
        return std::unexpected("version " + m_version + " did not start after an earlier update, so it is not "
            "installed again");

    // The body goes straight into the buffer that is kept, sized once from the announced length: the archive is held
    // in memory until the restart, and a second copy of it, even for a moment, would double the peak.
    std::vector<std::uint8_t> body;
    bool out_of_memory = false;
    bool too_large = false;
    bool too_slow = false;
    DownloadPace pace(m_settings.min_download_rate, m_settings.download_rate_window, DownloadPace::Clock::now());
    HttpRequest request = server_request(m_settings, m_download_url, "application/octet-stream");
    request.on_body = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > m_settings.max_download_size) {
            too_large = true;
            return false;
        }
        if (!pace.arrived(chunk.size(), DownloadPace::Clock::now())) {
            too_slow = true;
            return false;
        }
        try {
            auto const* bytes = reinterpret_cast<std::uint8_t const*>(chunk.data());
            body.insert(body.end(), bytes, bytes + chunk.size());
            return true;
        } catch (std::bad_alloc const&) {
            out_of_memory = true;
            return false;
        }
    };
    request.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        if (total && body.capacity() < *total && *total <= m_settings.max_download_size) {
            try {
                body.reserve(static_cast<std::size_t>(*total));
            } catch (std::exception const&) {
                // An absurd length: grow as the bytes come instead.
            }
        }
        if (on_chunk)
            on_chunk(chunk, total);
    };
    auto response = http_get(request);
    if (too_large)
        return std::unexpected("the release is larger than " + std::to_string(m_settings.max_download_size >> 20)
            + " MiB, the most an update may be");
    if (out_of_memory)
        return std::unexpected(std::string("the release is too large to hold in memory"));
    if (too_slow)
        return std::unexpected("the release arrived at less than " + std::to_string(m_settings.min_download_rate / 1024)
            + " KiB/s on average over " + duration_text(m_settings.download_rate_window)
            + "; it is fetched again at the next check");
    if (!response)
        return std::unexpected("the release could not be downloaded: " + response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected("Download request failed with status: " + status_text(*response));
    if (on_done)
        on_done();

    auto comment = key->verify(body, m_signature);
    if (!comment)
        return std::unexpected(comment.error());
    if (auto identity = check_release_identity(*comment, m_settings, m_version, m_platform_key); !identity)
        return std::unexpected(identity.error());
    return body;
}

std::expected<void, std::string> Update::signed_offer() const
{
    auto key = MinisignKey::from_file_base64(m_settings.pubkey);
    if (!key)
        return std::unexpected(key.error());
    auto comment = key->signed_comment(m_signature);
    if (!comment)
        return std::unexpected(comment.error());
    return check_release_identity(*comment, m_settings, m_version, m_platform_key);
}

std::expected<void, std::string> Update::install(std::span<std::uint8_t const> bytes) const
{
    return install_bundle(bytes, target_of(m_settings, m_version));
}

}
