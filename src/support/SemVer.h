#pragma once

// Semantic Versioning 2.0.0: parsing and precedence.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek {

struct SemVer {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    std::string pre_release; // dot-separated identifiers, empty when none
    std::string build;       // build metadata, empty when none

    // Strict parse: no leading "v", no missing parts, no leading zeros in numeric parts.
    static std::optional<SemVer> parse(std::string_view text);

    // Precedence by major, minor, patch, then pre-release (a release is above its pre-releases); build metadata
    // is compared last, byte-wise, only when everything else is equal.
    std::strong_ordering operator<=>(SemVer const& other) const;
    bool operator==(SemVer const& other) const { return (*this <=> other) == 0; }

    std::string to_string() const;
};

}
