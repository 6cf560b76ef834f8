#include "framework/updater/fetch/ReleaseObjects.h"

#include <algorithm>

#include "framework/updater/fetch/HttpStatus.h"
#include "framework/updater/fetch/ServerRequest.h"
#include "framework/updater/release/ReleaseIndex.h"
#include "support/HttpClient.h"

namespace tovrek::framework {

namespace {

// An index lists each entry in well under 200 bytes.
constexpr std::size_t max_index_size = max_index_entries * 512;

}

std::expected<std::string, std::string> fetch_index(UpdaterSettings const& settings, std::string const& url)
{
    auto request = server_request(settings, url, "application/json");
    request.timeout = settings.check_time_limit;
    request.max_body = max_index_size;
    auto response = http_get(request);
    if (!response)
        return std::unexpected("the index could not be downloaded: " + response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected("the index could not be downloaded: status " + status_text(*response));
    return std::move(response->body);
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
