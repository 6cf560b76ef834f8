/*
 * Fills an endpoint template with the settings' values by plain text replacement, percent-encoding
 * only the version.
 */
#include "framework/updater/fetch/EndpointUrl.h"

#include <array>
#include <utility>

#include "framework/updater/UpdaterSettings.h"

namespace tovrek::framework {

namespace {

// The search resumes after the inserted text, so a value that contains the placeholder is not
// replaced again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != text.npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}

std::string percent_encode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    // Reading bytes as unsigned keeps those from 0x80 up within the digit table. For "+", 0x2B,
    // the two halves give "%2B", so version "1.0+5" becomes "1.0%2B5".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0xf];
        }
    }
    return encoded;
}

std::string endpoint_url(std::string_view url_template, UpdaterSettings const& settings)
{
    // The table below holds only views, so the encoded version needs a variable that lives until
    // the replacing is done.
    std::string const version = percent_encode(settings.current_version);
    std::array<std::pair<std::string_view, std::string_view>, 4> const values { {
        { "current_version", version },
        { "target", settings.target },
        { "arch", settings.arch },
        { "bundle_type", settings.bundle_type },
    } };
    std::string url(url_template);
    for (auto const& [name, value] : values)
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    for (auto const& [name, value] : values)
        replace_all(url, "{{" + std::string(name) + "}}", value);
    return url;
}

}
