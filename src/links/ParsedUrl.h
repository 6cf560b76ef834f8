#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::links {

// The parts of a URL the navigation rules look at.
struct ParsedUrl {
    std::string scheme;                // lower case; empty when not even a scheme can be read
    std::optional<std::string> host;   // absent when the URL has no authority, or it does not parse
    std::optional<std::uint16_t> port; // only a port the URL spells out, and not the scheme's default one

    // Hierarchical URLs ("scheme://host...") go through libcurl's URL parser. A URL it does not take, such as the
    // opaque "about:blank", "blob:…" or "mailto:…", keeps only its scheme: no host, no port.
    static ParsedUrl parse(std::string_view url);
};

}
