#include "support/HttpClient.h"

#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace tovrek {

namespace {

void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpRequest const* request;
    HttpResponse response;
    std::optional<std::uint64_t> total;
};

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.response.body.append(data, size);
    if (transfer.request->on_chunk)
        transfer.request->on_chunk(size, transfer.total);
    return size;
}

// Keeps the reason phrase of the last status line (a redirect or 100-continue may come first) and the length.
std::size_t on_header(char* data, std::size_t, std::size_t size, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        transfer.response.reason.clear();
        transfer.total.reset();
        auto code_start = line.find(' ');
        auto reason_start = code_start == line.npos ? line.npos : line.find(' ', code_start + 1);
        if (reason_start != line.npos)
            transfer.response.reason = line.substr(reason_start + 1);
    }
    return size;
}

}

std::expected<HttpResponse, std::string> http_get(HttpRequest const& request)
{
    ensure_curl_initialised();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::unexpected("could not create an HTTP client");

    Transfer transfer{ &request, {}, {} };
    curl_slist* header_list = nullptr;
    for (auto const& header : request.headers)
        header_list = curl_slist_append(header_list, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L); // other threads run; no SIGALRM for resolver time-outs
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (header_list)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
    if (!request.user_agent.empty())
        curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
    if (request.timeout.count() > 0)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.low_speed_limit > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (request.on_chunk) {
        // The length is known once the headers are in; read it before the first body chunk.
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION,
            +[](void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) -> int {
                if (total > 0)
                    static_cast<Transfer*>(user)->total = static_cast<std::uint64_t>(total);
                return 0;
            });
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(result)));
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}
