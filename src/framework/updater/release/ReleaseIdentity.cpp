#include "framework/updater/release/ReleaseIdentity.h"

#include <vector>

namespace tovrek::framework {

std::string url_file_name(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme = url.find("://");
    if (scheme != url.npos) {
        url.remove_prefix(scheme + 3);
        auto path = url.find('/');
        url = path == url.npos ? std::string_view() : url.substr(path);
    }
    return std::string(url.substr(url.rfind('/') + 1));
}

std::expected<void, std::string> check_release_identity(std::string const& comment, ReleaseIdentity const& expected)
{
    std::vector<std::string_view> words;
    std::string_view rest = comment;
    while (!rest.empty()) {
        auto space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        rest = space == rest.npos ? std::string_view() : rest.substr(space + 1);
    }
    if (words.size() != 4 || words[0] != expected.product || words[3].empty())
        return std::unexpected("the release signature does not name a release of " + expected.product
            + " (its trusted comment is \"" + comment + "\")");
    if (words[1] != expected.version)
        return std::unexpected("the release is signed as version " + std::string(words[1]) + ", not as the offered "
            + expected.version);
    if (words[2] != expected.platform_key)
        return std::unexpected("the release is signed for " + std::string(words[2]) + ", not for " + expected.platform_key);
    if (expected.file_name.empty() || words[3] != expected.file_name)
        return std::unexpected("the release signature is for the file " + std::string(words[3]) + ", not for "
            + (expected.file_name.empty() ? std::string("an address without a file name") : expected.file_name));
    return {};
}

}
