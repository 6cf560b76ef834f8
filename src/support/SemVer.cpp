/*
 * Parses version strings, orders them and writes them back. SemVer::parse cuts off the build
 * metadata, then the pre-release, and requires exactly three numbers in what remains; breaking any
 * rule gives nullopt. The comparison splits the stored pre-release again with split_dots and
 * relies on what parse has checked, above all that numeric identifiers have no leading zeros.
 */
#include "support/SemVer.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

namespace tovrek {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier)
{
    return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

// A numeric part: digits only, no leading zero unless it is "0", and it must fit.
std::optional<unsigned long long> parse_number(std::string_view text)
{
    if (!is_numeric(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text is known to be all digits here, so this rejects numbers too large for unsigned long
    // long.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers need this to reject stray dots. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == text.npos ? text.npos : dot - start));
        if (dot == text.npos)
            return parts;
        start = dot + 1;
    }
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Pre-release numeric identifiers must not have leading
// zeros; build identifiers may.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    for (auto identifier : split_dots(text)) {
        if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char))
            return false;
        if (numeric_without_leading_zero && is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0')
            return false;
    }
    return true;
}

// Numeric identifiers compare as numbers (by length first: they have no leading zeros and may exceed 64 bits),
// and are below alphanumeric ones, which compare byte-wise in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b)
{
    bool a_numeric = is_numeric(a);
    bool b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // For "9" and "10" the lengths 1 and 2 decide, where byte order would put "10" first. At
        // equal length, byte order and numeric order agree.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}

std::optional<SemVer> SemVer::parse(std::string_view text)
{
    SemVer version;
    // The plus is looked for first because build metadata may contain dashes: "1.0.0+a-b" has the
    // build "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != text.npos) {
        version.build = text.substr(plus + 1);
        text = text.substr(0, plus);
        // A bare trailing plus, as in "1.0.0+", leaves one empty identifier and fails here.
        if (!valid_identifiers(version.build, false))
            return std::nullopt;
    }
    // Only the first dash separates; "1.0.0-rc-1" has the pre-release "rc-1".
    if (auto dash = text.find('-'); dash != text.npos) {
        version.pre_release = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (!valid_identifiers(version.pre_release, true))
            return std::nullopt;
    }
    auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering SemVer::operator<=>(SemVer const& other) const
{
    if (auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); order != 0)
        return order;
    if (pre_release.empty() != other.pre_release.empty())
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    auto mine = split_dots(pre_release);
    auto theirs = split_dots(other.pre_release);
    if (!pre_release.empty()) {
        for (std::size_t i = 0; i < std::min(mine.size(), theirs.size()); ++i) {
            if (auto order = compare_identifier(mine[i], theirs[i]); order != 0)
                return order;
        }
        // With all shared identifiers equal, the longer list is higher: "alpha.1" is above
        // "alpha".
        if (mine.size() != theirs.size())
            return mine.size() <=> theirs.size();
    }
    // Since operator== is built on this order, versions that differ only in build metadata are
    // unequal.
    return build.compare(other.build) <=> 0;
}

// For a value that came from parse, this gives back the same text.
std::string SemVer::to_string() const
{
    auto text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build.empty())
        text += "+" + build;
    return text;
}

}
