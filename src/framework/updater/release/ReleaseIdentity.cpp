/*
 * Ties a signed trusted comment to one file of one release. url_file_name reduces an address to
 * the file name that the check compares, and the check splits the comment into words and stops at
 * the first that differs. No signature is checked here, so the comment must be verified
 * beforehand.
 */
#include "framework/updater/release/ReleaseIdentity.h"

#include <algorithm>
#include <vector>

namespace tovrek::framework {

std::string url_file_name(std::string_view url)
{
    // The query and fragment go first, as either may hold a '/' or "://" that the searches below
    // would take for the path's.
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme = url.find("://");
    if (scheme != url.npos) {
        url.remove_prefix(scheme + 3);
        auto path = url.find('/');
        // Without a path after the host the name is empty, not the host.
        url = path == url.npos ? std::string_view() : url.substr(path);
    }
    // With no '/' left, npos + 1 wraps to 0 and the whole text is the name.
    return std::string(url.substr(url.rfind('/') + 1));
}

std::string release_archive_name(std::string_view product, std::string_view version, std::string_view platform_key)
{
    return std::string(product) + "-" + std::string(version) + "-" + std::string(platform_key) + ".tar.gz";
}

std::optional<ReleaseIdentity> read_release_identity(std::string_view comment)
{
    std::vector<std::string> words;
    std::string_view rest = comment;
    while (!rest.empty()) {
        auto space = rest.find(' ');
        words.emplace_back(rest.substr(0, space));
        rest = space == rest.npos ? std::string_view() : rest.substr(space + 1);
    }
    // Two spaces in a row leave an empty word: "a  b c" splits into "a", "", "b" and "c", four
    // words, yet is refused.
    if (words.size() != 4 || std::ranges::any_of(words, [](std::string const& word) { return word.empty(); }))
        return std::nullopt;
    return ReleaseIdentity { words[0], words[1], words[2], words[3] };
}

std::expected<void, std::string> check_release_identity(std::string const& comment, ReleaseIdentity const& expected)
{
    auto named = read_release_identity(comment);
    if (!named || named->product != expected.product)
        return std::unexpected("the release signature does not name a release of " + expected.product
            + " (its trusted comment is \"" + comment + "\")");
    if (named->version != expected.version)
        return std::unexpected("the release is signed as version " + named->version + ", not as the offered "
            + expected.version);
    if (named->platform_key != expected.platform_key)
        return std::unexpected("the release is signed for " + named->platform_key + ", not for "
            + expected.platform_key);
    // The words read are never empty, so an empty expected name matches nothing; the message then
    // blames the address.
    if (expected.file_name.empty() || named->file_name != expected.file_name)
        return std::unexpected("the release signature is for the file " + named->file_name + ", not for "
            + (expected.file_name.empty() ? std::string("an address without a file name") : expected.file_name));
    return {};
}

}
