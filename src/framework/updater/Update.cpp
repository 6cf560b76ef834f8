#include "framework/updater/Updater.h"

#include "framework/updater/BundleInstall.h"
#include "framework/updater/HttpStatus.h"
#include "framework/updater/Minisign.h"
#include "framework/updater/ServerRequest.h"
#include "support/HttpClient.h"

namespace tovrek::framework {

Update::Update(UpdaterSettings settings, std::string version, nlohmann::json raw_json, std::string download_url,
    std::string signature)
    : m_settings(std::move(settings))
    , m_version(std::move(version))
    , m_raw_json(std::move(raw_json))
    , m_download_url(std::move(download_url))
    , m_signature(std::move(signature))
{
}

std::expected<std::vector<std::uint8_t>, std::string> Update::download(
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> const& on_chunk,
    std::function<void()> const& on_done) const
{
    // The key is checked before any byte is fetched: a download that could never verify is not worth making.
    auto key = MinisignKey::from_file_base64(m_settings.pubkey);
    if (!key)
        return std::unexpected(key.error());

    // The body goes straight into the buffer that is kept, sized once from the announced length: the archive is held
    // in memory until the restart, and a second copy of it, even for a moment, would double the peak.
    std::vector<std::uint8_t> body;
    bool out_of_memory = false;
    HttpRequest request = server_request(m_settings, m_download_url, "application/octet-stream");
    request.on_body = [&](std::string_view chunk) {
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
        if (total && body.capacity() < *total) {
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
    if (out_of_memory)
        return std::unexpected(std::string("the release is too large to hold in memory"));
    if (!response)
        return std::unexpected("the release could not be downloaded: " + response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected("Download request failed with status: " + status_text(*response));
    if (on_done)
        on_done();

    if (auto verified = key->verify(body, m_signature); !verified)
        return std::unexpected(verified.error());
    return body;
}

std::expected<void, std::string> Update::install(std::span<std::uint8_t const> bytes) const
{
    return install_bundle(bytes, m_settings.bundle_dir);
}

}
