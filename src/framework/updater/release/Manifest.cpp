/*
 * Checks the update server's JSON and reduces it to the one release meant for this platform.
 * Version, notes and date are read from the top level; address, signature and index offer come
 * from the chosen platform entry, or from the top level when there are no platforms. Faults in the
 * required fields fail the parse, while a faulty index offer is merely left out. The result owns
 * copies of its strings, so the document need not outlive it.
 */
#include "framework/updater/release/Manifest.h"

#include "support/SemVer.h"

namespace tovrek::framework {

namespace {

std::string const* string_member(nlohmann::json const& object, char const* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return nullptr;
    return found->get_ptr<std::string const*>();
}

// Reads `count` digits at `at` as a number; false when any is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    // Tests the length before reading, so callers may pass a position near or past the end.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Needs a month from 1 to 12, as it indexes the table with month - 1. The century rule makes
// February 2000 29 days long and February 2100 28.
int days_in_month(int year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// RFC 3339 date-time: 2026-03-01T09:00:00Z, with optional fractional seconds and a numeric offset instead of Z.
bool is_rfc3339(std::string_view text)
{
    int year, month, day, hour, minute, second;
    // The order matters: the length test comes before the first direct index, text[4]. 20 is the
    // length of the shortest form, such as 2026-03-01T09:00:00Z.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-'
        || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour)
        || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return false;
    // The month is tested before days_in_month is called with it. Second 60 is let through because
    // RFC 3339 allows leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59
        || second > 60)
        return false;
    // The first character after the seconds; the length test above guarantees that it exists.
    std::size_t at = 19;
    if (text[at] == '.') {
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        // A dot needs at least one digit after it.
        if (at == start)
            return false;
    }
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z'))
        return at + 1 == text.size();
    int offset_hour, offset_minute;
    // An offset takes exactly six characters. In 2026-03-01T09:00:00.25+02:00, at is 22 after the
    // fraction and 22 + 6 is the length, 28. Testing that first keeps the reads that follow inside
    // the text, also when it ends with the fraction.
    return at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && digits(text, at + 1, 2, offset_hour)
        && text[at + 3] == ':' && digits(text, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

}

std::expected<Manifest, std::string> parse_manifest(nlohmann::json const& document, std::string_view target,
    std::string_view arch, std::string_view bundle_type)
{
    if (!document.is_object())
        return std::unexpected(std::string("the updater response is not a JSON object"));

    Manifest manifest;
    auto const* version = string_member(document, "version");
    if (!version)
        return std::unexpected(std::string("the `version` field was not set on the updater response"));
    std::string_view trimmed = *version;
    // Takes off every leading "v", so "vv2.7.0" becomes "2.7.0"; the error below still quotes the
    // version as received.
    while (trimmed.starts_with('v'))
        trimmed.remove_prefix(1);
    if (!SemVer::parse(trimmed))
        return std::unexpected("the `version` field of the updater response is not a semantic version: \"" + *version + "\"");
    manifest.version = trimmed;

    // A null also counts as present and not a string, so it fails here; the same goes for
    // "pub_date".
    if (auto notes = document.find("notes"); notes != document.end() && !notes->is_string())
        return std::unexpected(std::string("the `notes` field of the updater response is not a string"));
    if (auto date = document.find("pub_date"); date != document.end()
        && (!date->is_string() || !is_rfc3339(date->get_ref<std::string const&>())))
        return std::unexpected(std::string("the `pub_date` field of the updater response is not an RFC 3339 date-time"));

    nlohmann::json const* release = &document;
    manifest.platform_key = std::string(target) + "-" + std::string(arch);
    // Once "platforms" exists, the top-level "url" and "signature" are no fallback: a platform
    // without an entry is an error.
    if (auto platforms = document.find("platforms"); platforms != document.end()) {
        if (!platforms->is_object())
            return std::unexpected(std::string("the `platforms` field of the updater response is not an object"));
        std::string plain_key = std::string(target) + "-" + std::string(arch);
        // The key with the bundle type wins over the plain one: for linux, x86_64 and a type
        // "tar", "linux-x86_64-tar" is tried before "linux-x86_64".
        auto entry = platforms->find(plain_key + "-" + std::string(bundle_type));
        if (entry != platforms->end())
            manifest.platform_key = entry.key();
        else
            entry = platforms->find(plain_key);
        if (entry == platforms->end())
            return std::unexpected("the updater response offers no release for " + plain_key);
        if (!entry->is_object())
            return std::unexpected("the release for " + plain_key + " on the updater response is not an object");
        // Points into the document, so nothing is copied until the fields are read.
        release = &*entry;
    }

    auto const* url = string_member(*release, "url");
    if (!url || url->empty())
        return std::unexpected(std::string("the `url` field was not set on the updater response"));
    auto const* signature = string_member(*release, "signature");
    if (!signature || signature->empty())
        return std::unexpected(std::string("the `signature` field was not set on the updater response"));
    manifest.url = *url;
    manifest.signature = *signature;
    // A missing or incomplete offer leaves manifest.index empty instead of failing, as the archive
    // can still be used without it.
    if (auto index = release->find("index"); index != release->end() && index->is_object()) {
        auto const* index_url = string_member(*index, "url");
        auto const* index_signature = string_member(*index, "signature");
        auto const* objects = string_member(*index, "objects");
        if (index_url && !index_url->empty() && index_signature && !index_signature->empty() && objects && !objects->empty())
            manifest.index = IndexOffer { *index_url, *index_signature, *objects };
    }
    return manifest;
}

}
