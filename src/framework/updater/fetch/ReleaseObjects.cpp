#include "framework/updater/fetch/ReleaseObjects.h"

#include <algorithm>

#include "framework/updater/fetch/HttpStatus.h"
#include "framework/updater/fetch/ServerRequest.h"
#include "framework/updater/release/CompressedIndex.h"
#include "framework/updater/release/ReleaseIndex.h"
#include "support/HttpClient.h"

namespace tovrek::framework {

namespace {

// An index lists each entry in well under 200 bytes.
constexpr std::size_t max_index_size = max_index_entries * 512;

}

std::expected<FetchedIndex, std::string> fetch_index(UpdaterSettings const& settings, std::string const& url)
{
    auto get = [&](std::string const& address) {
        auto request = server_request(settings, address, "application/json");
        request.timeout = settings.check_time_limit;
        request.max_body = max_index_size;
        return http_get(request);
    };
    // A release made before the compressed form, or a host without it, still offers the index itself.
    auto compressed = get(compressed_index_url(url));
    if (compressed && compressed->status >= 200 && compressed->status <= 299)
        if (auto text = decompress_index(compressed->body, max_index_size))
            return FetchedIndex { std::move(*text), compressed->body.size() };
    // A proxy that fails one request fails the next the same way.
    if (!compressed && names_proxy_failure(compressed.error()))
        return std::unexpected("the index could not be downloaded: " + compressed.error());
    auto response = get(url);
    if (!response)
        return std::unexpected("the index could not be downloaded: " + response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected("the index could not be downloaded: status " + status_text(*response));
    auto size = response->body.size();
    return FetchedIndex { std::move(response->body), size };
}

std::expected<void, std::string> fetch_object(DownloadFiles const& object, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& sha256, std::uint64_t size, DownloadProgress const& on_progress)
{
    // zstd never makes an object much larger than its content.
    auto limits = settings;
    limits.max_download_size
        = static_cast<std::size_t>(std::min<std::uint64_t>(settings.max_download_size, size + size / 128 + 4096));
    return fetch_file(object, limits, pace, url, sha256, on_progress);
}

}

namespace tovrek::framework {

std::expected<void, std::string> fetch_delta(DownloadFiles const& delta, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& name, std::uint64_t size, DownloadProgress const& on_progress)
{
    // Room for an error page, so that a refusal reads as its status rather than as a size.
    auto limits = settings;
    limits.max_download_size = static_cast<std::size_t>(std::min<std::uint64_t>(settings.max_download_size, size + 4096));
    return fetch_file(delta, limits, pace, url, name, on_progress);
}

}
