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
    CURL* handle;
    HttpRequest const* request;
    HttpResponse response;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (!transfer.request->on_body)
        transfer.response.body.append(data, length);
    else if (!transfer.request->on_body({ data, length }))
        return CURL_WRITEFUNC_ERROR;
    if (transfer.request->on_chunk) {
        // Known once the headers of the final response are in, which is before its first body byte.
        curl_off_t announced = -1;
        std::optional<std::uint64_t> total;
        if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
            && announced >= 0)
            total = static_cast<std::uint64_t>(announced);
        transfer.request->on_chunk(length, total);
    }
    return length;
}

// Keeps the reason phrase of the last status line (a redirect or 100-continue may come first).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        transfer.response.reason.clear();
        auto code_start = line.find(' ');
        auto reason_start = code_start == line.npos ? line.npos : line.find(' ', code_start + 1);
        if (reason_start != line.npos)
            transfer.response.reason = line.substr(reason_start + 1);
    }
    return size * count;
}

}

std::expected<HttpResponse, std::string> http_get(HttpRequest const& request)
{
    ensure_curl_initialised();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::unexpected("could not create an HTTP client");

    CURL* handle = curl.get();
    Transfer transfer { handle, &request, {} };
    curl_slist* header_list = nullptr;
    for (auto const& header : request.headers)
        header_list = curl_slist_append(header_list, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L); // other threads run; no SIGALRM for resolver time-outs
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (request.direct)
        curl_easy_setopt(handle, CURLOPT_PROXY, ""); // an empty proxy overrides http_proxy and friends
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

    CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(result)));
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}
