/*
 * Turns the update server's JSON answer into a Manifest with a version, an address and a
 * signature. The version is read from the top level, while the other two come from the platform's
 * entry, or from the top level when there is no `platforms` field. The first thing that does not
 * fit ends the parse with an error text.
 */
#include "framework/updater/Manifest.h"

#include "support/SemVer.h"

namespace tovrek::framework {

namespace {

// Null stands for both a missing member and one that is not a string. Otherwise the pointer leads
// into the object and is valid only as long as that is unchanged.
std::string const* string_member(nlohmann::json const& object, char const* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return nullptr;
    return found->get_ptr<std::string const*>();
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
    // Removes every leading v, so "v1.4.0" and "vv1.4.0" both become "1.4.0". The error text below
    // still quotes the version as it was received.
    while (trimmed.starts_with('v'))
        trimmed.remove_prefix(1);
    if (!SemVer::parse(trimmed))
        return std::unexpected("the `version` field of the updater response is not a semantic version: \"" + *version + "\"");
    manifest.version = trimmed;

    nlohmann::json const* release = &document;
    if (auto platforms = document.find("platforms"); platforms != document.end()) {
        if (!platforms->is_object())
            return std::unexpected(std::string("the `platforms` field of the updater response is not an object"));
        std::string plain_key = std::string(target) + "-" + std::string(arch);
        // The more specific key wins: for linux, x86_64 and app, "linux-x86_64-app" is looked up
        // first, then "linux-x86_64". An entry found under the first key that is not an object is
        // an error, not a reason to try the second.
        auto entry = platforms->find(plain_key + "-" + std::string(bundle_type));
        if (entry == platforms->end())
            entry = platforms->find(plain_key);
        if (entry == platforms->end())
            return std::unexpected("the updater response offers no release for " + plain_key);
        if (!entry->is_object())
            return std::unexpected("the release for " + plain_key + " on the updater response is not an object");
        // From here the address and signature come from this entry alone; top-level ones do not
        // fill a gap.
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
    return manifest;
}

}
