#include "framework/updater/Updater.h"

#include "framework/updater/release/BuildTarget.h"
#include "framework/updater/install/BundleInstall.h"
#include "framework/updater/fetch/EndpointUrl.h"
#include "framework/updater/fetch/HttpStatus.h"
#include "framework/updater/release/Manifest.h"
#include "framework/updater/release/Minisign.h"
#include "framework/updater/install/ReleaseAssembly.h"
#include "framework/updater/install/ReleasePlace.h"
#include "framework/updater/install/WaitingRelease.h"
#include "framework/updater/fetch/ServerRequest.h"
#include "support/HttpClient.h"
#include "support/SemVer.h"

namespace tovrek::framework {

namespace {

std::expected<std::optional<Update>, std::string> check_endpoint(UpdaterSettings const& settings, std::string const& url,
    std::chrono::milliseconds time_left)
{
    auto request = server_request(settings, url, "application/json");
    request.timeout = time_left;
    request.max_body = settings.max_manifest_size;
    auto response = http_get(request);
    if (!response)
        return std::unexpected("the update server could not be reached: " + response.error());
    if (response->status == 204)
        return std::nullopt;
    if (response->status < 200 || response->status > 299)
        return std::unexpected("the update server answered with status " + status_text(*response));

    auto document = nlohmann::json::parse(response->body, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(std::string("the updater response is not JSON"));
    auto manifest = parse_manifest(document, settings.target, settings.arch, settings.bundle_type);
    if (!manifest)
        return std::unexpected(manifest.error());

    // Both parse: the running version was checked when the updater was made, the offered one by parse_manifest.
    if (*SemVer::parse(manifest->version) <= *SemVer::parse(settings.current_version))
        return std::nullopt;
    return Update(settings, std::move(manifest->version), std::move(document), std::move(manifest->url),
        std::move(manifest->signature), std::move(manifest->platform_key), std::move(manifest->index));
}

}

UpdaterSettings updater_settings_from(Config const& config, std::filesystem::path bundle_dir)
{
    UpdaterSettings settings;
    settings.endpoints = config.updater.endpoints;
    settings.pubkey = config.updater.pubkey;
    settings.current_version = config.version;
    settings.target = build_target();
    settings.arch = build_arch();
    settings.bundle_type = "app";
    settings.bundle_dir = std::move(bundle_dir);
    settings.product_name = config.product_name;
    settings.identifier = config.identifier;
    settings.user_agent = config.product_name + "/" + config.version;
    return settings;
}

std::expected<Updater, std::string> Updater::create(UpdaterSettings settings)
{
    if (settings.endpoints.empty())
        return std::unexpected(std::string("no update endpoint is configured"));
    if (settings.pubkey.empty())
        return std::unexpected(std::string("no update public key is configured"));
    if (auto key = MinisignKey::from_file_base64(settings.pubkey); !key)
        return std::unexpected(key.error());
    if (!SemVer::parse(settings.current_version))
        return std::unexpected("the running version \"" + settings.current_version + "\" is not a semantic version");
    return Updater(std::move(settings));
}

std::expected<void, std::string> Updater::can_replace_bundle() const
{
    auto bundle = replaceable_bundle({ m_settings.bundle_dir, m_settings.product_name, m_settings.identifier,
        m_settings.platform(), m_settings.current_version });
    if (!bundle)
        return std::unexpected(bundle.error());
    return {};
}

void Updater::forget_downloads(std::optional<std::string> const& waiting) const
{
    auto running = SemVer::parse(m_settings.current_version);
    auto now = std::chrono::system_clock::now();
    discard_places(download_slots(m_settings.bundle_dir), [&](ReleasePlace const& place) {
        if (place.version == waiting)
            return false;
        auto version = SemVer::parse(place.version);
        if (!version || !running || *version <= *running)
            return true;
        auto changed = last_change(place);
        return !changed || now - *changed > kept_release_age;
    });
}

std::expected<std::optional<Update>, std::string> Updater::check() const
{
    // One deadline for the whole check, however many endpoints it asks: a server that dribbles its answer must not
    // keep `checking` set, and with it every later check away.
    auto deadline = std::chrono::steady_clock::now() + m_settings.check_time_limit;
    std::string error;
    for (auto const& endpoint : m_settings.endpoints) {
        auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (time_left <= std::chrono::milliseconds(0))
            return std::unexpected("the update check took longer than its time limit" + (error.empty() ? "" : " (" + error + ")"));
        auto result = check_endpoint(m_settings, endpoint_url(endpoint, m_settings), time_left);
        if (result)
            return result;
        error = std::move(result.error());
    }
    return std::unexpected(error);
}

}
