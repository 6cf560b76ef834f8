/*
 * Parses a bundle's JSON description and compares a folder on disk with it. The folder check reads
 * the description from inside that folder, matches identifier and platform, then walks the tree
 * once, which finds entries too many on the way and entries too few at the end. The first failure
 * ends the work and comes back as text.
 */
#include "framework/updater/release/BundleDescription.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

// Gives null both for an absent member and for one of another type. The pointer leads into the
// object, so it holds only while the document lives.
std::string const* string_member(nlohmann::json const& object, char const* name)
{
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get_ptr<std::string const*>() : nullptr;
}

}

std::expected<BundleDescription, std::string> parse_bundle_description(std::string_view text)
{
    std::string const path = bundle_description_path;
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // tests.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(path + " is not a JSON object");

    BundleDescription description;
    auto const* identifier = string_member(document, "identifier");
    auto const* version = string_member(document, "version");
    auto const* platform = string_member(document, "platform");
    auto files = document.find("files");
    if (!identifier || !version || !platform || files == document.end() || !files->is_array())
        return std::unexpected(path + " lacks its identifier, version, platform or list of files");
    description.identifier = *identifier;
    description.version = *version;
    description.platform = *platform;
    for (auto const& file : *files) {
        if (!file.is_string())
            return std::unexpected(path + " lists a file that is not a string");
        // The set drops duplicates, so a path listed twice counts once.
        description.files.insert(file.get<std::string>());
    }
    return description;
}

std::expected<BundleDescription, std::string> read_bundle_description(fs::path const& folder)
{
    std::string const relative = bundle_description_path;
    auto path = folder / bundle_description_path;
    std::error_code error;
    // symlink_status does not follow a link at the last component, so a bundle.json that is itself
    // a link is refused.
    auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status))
        return std::unexpected(relative + " is missing");
    // On failure file_size returns the largest uintmax_t, so the comparison already refuses; the
    // size is tested before the text is read into memory.
    if (fs::file_size(path, error) > max_bundle_description_size || error)
        return std::unexpected(relative + " cannot be read");
    std::ifstream in(path, std::ios::binary);
    std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    return parse_bundle_description(text);
}

std::expected<BundleDescription, std::string> check_bundle_folder(fs::path const& folder, std::string const& identifier,
    std::string const& platform)
{
    auto description = read_bundle_description(folder);
    if (!description)
        return description;
    if (description->identifier != identifier)
        return std::unexpected("the folder belongs to " + description->identifier + ", not to " + identifier);
    if (description->platform != platform)
        return std::unexpected("the folder is built for " + description->platform + ", not for " + platform);

    std::error_code error;
    // Starts as the whole list and loses each name the walk meets; what remains is listed but not
    // on disk.
    std::set<std::string> missing = description->files;
    auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, error);
    // Links to folders are not entered with these options, so a link counts as one entry. A failed
    // increment sets error and ends the loop, which is why error is tested before missing.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // For folder /a/b, the entry /a/b/bin/tovrek becomes "bin/tovrek", the form the
        // description uses.
        auto name = it->path().lexically_relative(folder).generic_string();
        if (!description->files.contains(name))
            return std::unexpected("the folder holds " + name + ", which is not part of the bundle");
        missing.erase(name);
    }
    if (error)
        return std::unexpected("the folder cannot be read whole (" + error.message() + ")");
    // A bundle with a part gone is as broken as one with a part too many.
    if (!missing.empty())
        return std::unexpected("the folder lacks " + *missing.begin() + ", which is part of the bundle");
    return description;
}

}
