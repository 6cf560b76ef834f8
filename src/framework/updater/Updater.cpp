/*
 * Asks the configured endpoints in turn for a newer release and clears away kept downloads that
 * are no longer wanted. For each endpoint the signed statement is fetched first, then the
 * manifest, whose hash and version must agree with the statement before an Update is built from
 * it. Updater::create validates the settings once, and the check relies on that when it
 * dereferences the parsed running version. A halted release found during a check is kept in
 * m_halted until the next check.
 */
#include "framework/updater/Updater.h"

#include <algorithm>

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
#include "framework/updater/fetch/StatementFetch.h"
#include "framework/updater/release/StatementDecision.h"
#include "framework/StateFolder.h"
#include "support/HttpClient.h"
#include "support/SemVer.h"

namespace tovrek::framework {

namespace {

// Returns an Update, no value when nothing is to be installed, or an error that lets the caller
// try the next endpoint. halted is written only on the way to a result, never together with an
// error.
std::expected<std::optional<Update>, std::string> check_endpoint(UpdaterSettings const& settings,
    std::string const& url_template, std::chrono::milliseconds time_left, std::optional<std::string>& halted)
{
    // The signed statement comes first, for "nothing newer" too: a frozen or replayed answer is refused here.
    auto started = std::chrono::steady_clock::now();
    auto vouched = fetch_statement(settings, url_template, time_left);
    if (!vouched)
        return std::unexpected(vouched.error());
    auto const& statement = vouched->statement;
    // The statement and the manifest share one allowance: with 10 s left and 3 s spent on the
    // statement, the manifest request gets 7 s.
    time_left -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    auto request = server_request(settings, endpoint_url(url_template, settings), "application/json");
    // The statement may have used up the allowance, leaving zero or less; the request then still
    // gets a positive timeout of 1 ms.
    request.timeout = std::max(time_left, std::chrono::milliseconds(1));
    request.max_body = settings.max_manifest_size;
    auto response = http_get(request);
    if (!response)
        return std::unexpected("the update server could not be reached: " + response.error());
    auto running = *SemVer::parse(settings.current_version); // checked when the updater was made
    auto decision = statement_decision(statement, vouched->installation, settings.current_version, WallClock::now());
    // "Nothing newer" is believed only when the statement agrees. With 1.2.0 running and a
    // statement that names 1.3.0 and offers it here, a 204 is an error; if 1.3.0 is not offered to
    // this installation, it is a plain no.
    if (response->status == 204) {
        if (decision.offered && *SemVer::parse(statement.version) > running)
            return std::unexpected("the update server answered that nothing is newer, but the update information "
                "names " + statement.version + "; the answer may be stale");
        return std::nullopt;
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected("the update server answered with status " + status_text(*response));
    // Taken over the body exactly as received, before it is parsed, so nothing from an unvouched
    // manifest is used.
    if (auto vouched_for = check_manifest_hash(statement, response->body); !vouched_for)
        return std::unexpected(vouched_for.error());

    // The last argument turns exceptions off: malformed JSON gives a discarded value, which is
    // tested next.
    auto document = nlohmann::json::parse(response->body, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(std::string("the updater response is not JSON"));
    auto manifest = parse_manifest(document, settings.target, settings.arch, settings.bundle_type);
    if (!manifest)
        return std::unexpected(manifest.error());

    // Both parse: the running version was checked when the updater was made, the offered one by parse_manifest.
    if (*SemVer::parse(manifest->version) <= running)
        return std::nullopt;
    // Compared as text, not by version order, so the two must be spelled alike once parse_manifest
    // has removed a leading v from the manifest's version.
    if (manifest->version != statement.version)
        return std::unexpected("the manifest offers " + manifest->version + ", but the update information names "
            + statement.version);
    // Reported before the decision is looked at, so the caller learns of the halt even when the
    // release is not offered to this installation.
    if (statement.rollout.halted)
        halted = statement.version;
    if (!decision.offered)
        return std::nullopt;
    // The document can be moved away here because the manifest holds copies of its strings, not
    // pointers into it.
    return Update(settings, std::move(manifest->version), std::move(document), std::move(manifest->url),
        std::move(manifest->signature), std::move(manifest->platform_key), std::move(manifest->index),
        decision.required);
}

}

UpdaterSettings updater_settings_from(Config const& config, std::filesystem::path bundle_dir)
{
    UpdaterSettings settings;
    settings.endpoints = config.updater.endpoints;
    settings.pubkey = config.updater.pubkey;
    settings.statement_pubkey = config.updater.statement_pubkey;
    settings.current_version = config.version;
    settings.target = build_target();
    settings.arch = build_arch();
    // Becomes the last part of the manifest key that parse_manifest tries first.
    settings.bundle_type = "app";
    settings.bundle_dir = std::move(bundle_dir);
    settings.product_name = config.product_name;
    settings.identifier = config.identifier;
    settings.user_agent = config.product_name + "/" + config.version;
    settings.ca_file = config.updater.ca_file;
    // Without a state folder the settings are still returned, with state_dir left at its default.
    if (auto state = ensure_state_folder())
        settings.state_dir = *state;
    return settings;
}

// The constructor is private, so each Updater starts from settings that passed these tests. The
// decoded key is only a trial and is dropped; Update decodes it again when it downloads or
// installs.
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
    // No release is at hand yet, so the running version fills the target's version and the unpack
    // limits stay at their default.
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
    // The callback answers whether a place is to be removed. With 1.2.0 running, places for 1.1.0
    // and 1.2.0 go, one for 1.3.0 changed 5 days ago stays, and one changed 15 days ago goes.
    discard_places(download_slots(m_settings.bundle_dir), [&](ReleasePlace const& place) {
        // Tested first, so neither age nor version can remove the waiting release. An empty
        // waiting equals no version and protects nothing.
        if (place.version == waiting)
            return false;
        // A place whose version does not parse cannot be ranked against the running one and is
        // removed.
        auto version = SemVer::parse(place.version);
        if (!version || !running || *version <= *running)
            return true;
        // A place whose last change cannot be told counts as too old.
        auto changed = last_change(place);
        return !changed || now - *changed > kept_release_age;
    });
}

std::expected<std::optional<Update>, std::string> Updater::check() const
{
    // One deadline for the whole check, however many endpoints it asks: a server that dribbles its answer must not
    // keep `checking` set, and with it every later check away.
    auto deadline = std::chrono::steady_clock::now() + m_settings.check_time_limit;
    // Otherwise a halt found by an earlier check would still be reported after the publisher
    // lifted it.
    m_halted.reset();
    std::string error;
    for (auto const& endpoint : m_settings.endpoints) {
        // Computed anew for each endpoint, so a slow first one leaves less for the next. Once
        // nothing is left, the check ends with the previous endpoint's error in brackets.
        auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (time_left <= std::chrono::milliseconds(0))
            return std::unexpected("the update check took longer than its time limit" + (error.empty() ? "" : " (" + error + ")"));
        auto result = check_endpoint(m_settings, endpoint, time_left, m_halted);
        // Looked at before the result, since a halted release may come with no value as well as
        // with an Update.
        if (m_halted) // nothing of a halted release is kept, even waiting for a restart
            discard_places(download_slots(m_settings.bundle_dir),
                [&](ReleasePlace const& place) { return place.version == *m_halted; });
        // "No newer release" is an answer too and ends the loop; only an error moves on to the
        // next endpoint.
        if (result)
            return result;
        error = std::move(result.error());
    }
    // Reached only when every endpoint failed. As create refuses an empty list, the text is that
    // of the last one.
    return std::unexpected(error);
}

}
