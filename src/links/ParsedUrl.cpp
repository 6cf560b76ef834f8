#include "links/ParsedUrl.h"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace tovrek::links {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":". Empty when the URL does not start so.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string read_scheme(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
        return {};
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return {};
        scheme += c;
    }
    return lower(std::move(scheme));
}

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags)
{
    CurlText value;
    if (curl_url_get(handle, part, &value.text, flags) != CURLUE_OK || !value.text)
        return std::nullopt;
    return std::string(value.text);
}

}

ParsedUrl ParsedUrl::parse(std::string_view url)
{
    ParsedUrl parsed;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    std::string text(url);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        parsed.scheme = read_scheme(url);
        return parsed;
    }

    parsed.scheme = lower(get_part(handle.get(), CURLUPART_SCHEME, 0).value_or(std::string()));
    parsed.host = get_part(handle.get(), CURLUPART_HOST, 0);
    if (parsed.host && parsed.host->empty())
        parsed.host.reset();
    // Without CURLU_DEFAULT_PORT curl gives only a port the URL spells out; CURLU_NO_DEFAULT_PORT also drops one
    // that equals the scheme's default, which is how the web view itself writes such a URL.
    if (auto port = get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (error == std::errc() && end == port->data() + port->size() && value <= 65535)
            parsed.port = static_cast<std::uint16_t>(value);
    }
    return parsed;
}

}
