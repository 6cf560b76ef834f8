/*
 * Performs one blocking HTTP GET through libcurl and turns the outcome into a response or a
 * sentence saying what failed. http_get sets the options, then curl_easy_perform calls on_header
 * and on_body, which fill the Transfer on http_get's stack or pass body bytes to the caller's own
 * callback. Afterwards the failures are sorted from the most specific to the most general: answer
 * too long, proxy at fault, any other libcurl error. An HTTP error status such as 404 is not a
 * failure here, so callers must look at the status themselves.
 */
#include "support/HttpClient.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace tovrek {

namespace {

void ensure_curl_initialised()
{
    // Requests may start on several threads at once; call_once lets one of them run the global
    // set-up while the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the libcurl callbacks share with http_get. The request is only borrowed and must outlive
// the transfer.
struct Transfer {
    CURL* handle;
    HttpRequest const* request;
    HttpResponse response;
    // An aborted body reaches http_get as a plain write error; this flag tells it that the length
    // limit was the cause.
    bool too_long = false;
    bool head_told = false;
};

// Tells the caller the final response's head once; false when the caller refuses the body.
bool tell_head(Transfer& transfer)
{
    // Asked at each piece of body and once more after the transfer, so a response without a body
    // still has its head told.
    if (transfer.head_told || !transfer.request->on_head)
        return true;
    transfer.head_told = true;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    return transfer.request->on_head(status, transfer.response.headers);
}

std::string too_long_text(std::size_t limit)
{
    return "the answer is longer than " + std::to_string(limit) + " bytes";
}

// Sets every option of one request; the first one libcurl refuses fails the request.
class Options {
public:
    explicit Options(CURL* handle)
        : m_handle(handle)
    {
    }

    // curl_easy_setopt is variadic and converts nothing, so Value must be the exact type the
    // option expects: long for numbers, hence 1L rather than 1.
    template <typename Value>
    Options& set(CURLoption option, Value value)
    {
        // After a failure the remaining options are skipped, which keeps the first error for
        // result().
        if (m_result == CURLE_OK)
            m_result = curl_easy_setopt(m_handle, option, value);
        return *this;
    }

    CURLcode result() const { return m_result; }

private:
    CURL* m_handle;
    CURLcode m_result = CURLE_OK;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    auto limit = transfer.request->max_body;
    if (!tell_head(transfer))
        return CURL_WRITEFUNC_ERROR;
    // The collected body never exceeds the limit, so the subtraction cannot wrap. With a limit of
    // 100 and 90 bytes held, a piece of 20 is more than the 10 left and ends the transfer with the
    // body still at 90. A limit of 0 means no bound, and a caller that takes the body itself is
    // not limited here.
    if (!transfer.request->on_body && limit > 0 && length > limit - transfer.response.body.size()) {
        transfer.too_long = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!transfer.request->on_body)
        transfer.response.body.append(data, length);
    else if (!transfer.request->on_body({ data, length }))
        return CURL_WRITEFUNC_ERROR;
    return length;
}

// Keeps the reason phrase and the headers of the last response (a redirect or 100-continue may come first).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // A status line opens a new response, so whatever an earlier one left is dropped.
    if (line.starts_with("HTTP/")) {
        transfer.response.headers.clear();
        transfer.response.reason.clear();
        // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 enclose the code, and the reason is
        // what follows the second. A status line without a second space leaves the reason empty.
        auto code_start = line.find(' ');
        auto reason_start = code_start == line.npos ? line.npos : line.find(' ', code_start + 1);
        if (reason_start != line.npos)
            transfer.response.reason = line.substr(reason_start + 1);
    } else if (auto colon = line.find(':'); colon != line.npos && colon > 0) {
        std::string name(line.substr(0, colon));
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // Repeated headers stay separate entries in the order they arrived.
        transfer.response.headers.emplace_back(std::move(name), std::string(value));
    }
    // libcurl takes any other number as a failure, so this is the full length, not that of the
    // trimmed line.
    return size * count;
}

// What went wrong with the proxy itself, when it did: it could not be found or reached, or it refused the request
// (a 407 asks for credentials; through a tunnel, any refusal of the CONNECT).
std::optional<std::string> proxy_failure(CURL* handle, CURLcode result, std::string const& proxy, char const* words)
{
    std::string name = std::string(proxy_failure_start) + proxy_display_name(proxy);
    auto with_words = [&](std::string text) {
        text += std::string(" (") + curl_easy_strerror(result);
        if (words[0] != '\0')
            text += std::string(": ") + words;
        return text + ")";
    };
    // Stays 0 when the proxy answered no CONNECT, as with a plain http request.
    long tunnel = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    long status = 0;
    // Without a tunnel, a proxy's 407 arrives as an ordinary response of a transfer that
    // succeeded.
    if (result == CURLE_OK)
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (tunnel == 407 || status == 407)
        return name + " asks for credentials (status 407 Proxy Authentication Required)";
    if (tunnel >= 300)
        return name + " refused to open a tunnel (status " + std::to_string(tunnel) + ")";
    if (result == CURLE_COULDNT_RESOLVE_PROXY)
        return with_words(name + " could not be found");
    // An answer to CONNECT proves that the proxy was reached, so only a failure without one is put
    // down to reaching it.
    if (result == CURLE_COULDNT_CONNECT && tunnel == 0)
        return with_words(name + " could not be reached");
#if LIBCURL_VERSION_NUM >= 0x074900
    if (result == CURLE_PROXY)
        return with_words(name + " failed the request");
#endif
    return std::nullopt;
}

}

std::string proxy_display_name(std::string_view proxy)
{
    auto scheme_end = proxy.find("://");
    auto authority_start = scheme_end == proxy.npos ? 0 : scheme_end + 3;
    auto authority_end = proxy.find_first_of("/?#", authority_start);
    auto at = proxy.substr(0, authority_end).rfind('@');
    if (at == proxy.npos || at < authority_start)
        return std::string(proxy);
    return std::string(proxy.substr(0, authority_start)) + std::string(proxy.substr(at + 1));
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
    // libcurl keeps a pointer to this list, not a copy, so the list must live until the transfer
    // is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);

    // curl's own words for a failure say what happened ("Operation too slow. Less than 1024 bytes/sec ..."), where its
    // code's text alone ("Timeout was reached") does not tell a stall from a deadline.
    char error_words[CURL_ERROR_SIZE] = {};
    Options options(handle);
    options.set(CURLOPT_ERRORBUFFER, error_words)
        .set(CURLOPT_URL, request.url.c_str())
        .set(CURLOPT_HTTPGET, 1L)
        .set(CURLOPT_NOSIGNAL, 1L) // other threads run; no SIGALRM for resolver time-outs
        .set(CURLOPT_PROTOCOLS_STR, "http,https");
    switch (request.redirects) {
    case Redirects::none:
        options.set(CURLOPT_FOLLOWLOCATION, 0L);
        break;
    case Redirects::https_only:
        // The first request may be plain http, but each redirect it follows must lead to https.
        options.set(CURLOPT_FOLLOWLOCATION, 1L)
            .set(CURLOPT_MAXREDIRS, max_https_redirects)
            .set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        break;
    }
    // Clearing the CA folder leaves the given file as the one source of trusted certificates.
    if (!request.ca_file.empty())
        options.set(CURLOPT_CAINFO, request.ca_file.c_str()).set(CURLOPT_CAPATH, static_cast<char const*>(nullptr));
    // direct wins over a proxy that is also given. With neither, libcurl may still take a proxy
    // from the environment, and its failures are then reported as general ones.
    bool proxied = !request.direct && !request.proxy.empty();
    if (request.direct)
        options.set(CURLOPT_PROXY, ""); // an empty proxy overrides http_proxy and friends
    else if (proxied)
        options.set(CURLOPT_PROXY, request.proxy.c_str());
    if (header_list)
        options.set(CURLOPT_HTTPHEADER, header_list);
    if (!request.user_agent.empty())
        options.set(CURLOPT_USERAGENT, request.user_agent.c_str());
    if (request.timeout.count() > 0)
        options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout.count() > 0)
        options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.low_speed_limit > 0)
        options.set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit)
            .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    if (request.max_body > 0 && !request.on_body) // an announced length over the limit fails before any body
        options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    options.set(CURLOPT_WRITEFUNCTION, on_body)
        .set(CURLOPT_WRITEDATA, &transfer)
        .set(CURLOPT_HEADERFUNCTION, on_header)
        .set(CURLOPT_HEADERDATA, &transfer);
    if (options.result() != CURLE_OK)
        return std::unexpected(std::string("the HTTP client could not be set up: ")
            + curl_easy_strerror(options.result()));

    CURLcode result = curl_easy_perform(handle);
    // Must come before the general error check, which would report the abort from on_body as a
    // mere write error.
    if (transfer.too_long || result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(too_long_text(request.max_body));
    // Checked even when the transfer succeeded, because a 407 from the proxy can come with
    // CURLE_OK.
    if (proxied)
        if (auto failure = proxy_failure(handle, result, request.proxy, error_words))
            return std::unexpected(std::move(*failure));
    if (result != CURLE_OK) {
        std::string text = curl_easy_strerror(result);
        if (error_words[0] != '\0')
            text += std::string(" (") + error_words + ")";
        return std::unexpected(text);
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (!tell_head(transfer))
        return std::unexpected(std::string("the answer was refused"));
    // response is a member, not a local variable, so without the move it would be copied.
    return std::move(transfer.response);
}

std::optional<std::string> header_value(std::vector<std::pair<std::string, std::string>> const& headers,
    std::string_view name)
{
    // Names are compared exactly and on_header stores them in lower case, so ask for
    // "content-type", not "Content-Type". The first of several equal names wins.
    for (auto const& [key, value] : headers)
        if (key == name)
            return value;
    return std::nullopt;
}

}
