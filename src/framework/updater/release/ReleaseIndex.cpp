/*
 * Turns a signed JSON index into a plan of which contents to copy and which to fetch.
 * verify_release_index checks the signature, then the trusted comment, and parses the bytes only
 * after both hold. Parsing refuses the whole index at the first invalid entry. plan_from_index
 * hashes the running bundle and matches by content, not by path. The plan holds pointers into the
 * index it was made from, so that index must outlive it with its entries unchanged.
 */
#include "framework/updater/release/ReleaseIndex.h"

#include <array>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "framework/updater/release/Sha256Hex.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

// Relative, '/'-separated, without empty, "." or ".." parts: a path that stays inside the bundle.
bool is_inside_path(std::string const& path)
{
    // A NUL would end the path early in a C call such as open(), so the path checked and the path
    // used could differ.
    if (path.empty() || path.size() > 4096 || path.find('\0') != std::string::npos)
        return false;
    std::string_view rest = path;
    while (true) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        // A leading '/' makes the first part empty and a trailing one the last, so "/a", "a/" and
        // "a//b" are all refused here.
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == rest.npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

// A file's deltas, an addition to the index: each names its source's SHA-256 once, never the file's own content.
std::expected<void, std::string> read_deltas(nlohmann::json const& item, IndexEntry& entry)
{
    // A missing member leaves the list empty; a null one is refused, as it is not an array.
    auto found = item.find("deltas");
    if (found == item.end())
        return {};
    auto refused = [&] { return std::unexpected("the file " + entry.path + " lists deltas that are not valid"); };
    if (!found->is_array() || found->size() > max_deltas_per_file)
        return refused();
    std::set<std::string, std::less<>> sources;
    for (auto const& delta : *found) {
        if (!delta.is_object())
            return refused();
        auto from = delta.find("from");
        auto size = delta.find("size");
        if (from == delta.end() || !from->is_string() || size == delta.end() || !size->is_number_unsigned())
            return refused();
        auto source = from->get<std::string>();
        // The entry's own SHA-256 must be set before this runs, or a delta from the file's own
        // content would pass. insert() reports false for a source already listed.
        if (!is_sha256_hex(source) || source == entry.sha256 || !sources.insert(source).second)
            return refused();
        entry.deltas.push_back({ std::move(source), size->get<std::uint64_t>() });
    }
    return {};
}

std::expected<IndexEntry, std::string> read_entry(nlohmann::json const& item)
{
    if (!item.is_object())
        return std::unexpected(std::string("an entry is not an object"));
    // Both lookups treat a missing member and one of the wrong type alike, so a single test covers
    // the two cases. The pointer returned here points into the JSON item and is valid only as long
    // as that is.
    auto text = [&](char const* name) -> std::string const* {
        auto found = item.find(name);
        return found != item.end() && found->is_string() ? found->get_ptr<std::string const*>() : nullptr;
    };
    auto number = [&](char const* name) -> std::optional<std::uint64_t> {
        auto found = item.find(name);
        // Refuses negative numbers and fractions, such as -1 or 1.5, as well as numbers written as
        // strings.
        if (found == item.end() || !found->is_number_unsigned())
            return std::nullopt;
        return found->get<std::uint64_t>();
    };
    IndexEntry entry;
    auto const* path = text("path");
    auto const* kind = text("type");
    auto mode = number("mode");
    if (!path || !is_inside_path(*path))
        return std::unexpected(std::string("an entry's path is missing or leaves the bundle"));
    entry.path = *path;
    // Octal 07777 covers the nine read, write and execute bits plus set-user-ID, set-group-ID and
    // sticky. The bound also keeps the narrowing cast below from losing bits.
    if (!kind || !mode || *mode > 07777)
        return std::unexpected("the entry " + entry.path + " lacks its type or a valid mode");
    entry.mode = static_cast<unsigned>(*mode);
    if (*kind == "file") {
        auto size = number("size");
        auto const* digest = text("sha256");
        if (!size || !digest || !is_sha256_hex(*digest))
            return std::unexpected("the file " + entry.path + " lacks its size or SHA-256");
        entry.size = *size;
        entry.sha256 = *digest;
        // Added later: an index without it is still whole, only the download's total stays unknown.
        if (item.contains("object_size")) {
            // Once the member is present it must be valid: a bad size refuses the entry instead of
            // counting as unknown.
            entry.object_size = number("object_size");
            if (!entry.object_size)
                return std::unexpected("the file " + entry.path + " has an object size that is not a size");
        }
        if (auto deltas = read_deltas(item, entry); !deltas)
            return std::unexpected(deltas.error());
    } else if (*kind == "link") {
        auto const* target = text("target");
        if (!target || target->empty() || target->size() > 4096)
            return std::unexpected("the link " + entry.path + " lacks its target");
        entry.kind = IndexEntry::Kind::Link;
        entry.target = *target;
    } else if (*kind == "folder") {
        entry.kind = IndexEntry::Kind::Folder;
    } else {
        return std::unexpected("the entry " + entry.path + " is of an unknown type");
    }
    return entry;
}

}

std::string delta_object_name(std::string_view source_sha256, std::string_view target_sha256)
{
    return std::string(source_sha256) + "-" + std::string(target_sha256);
}

std::string release_index_name(std::string_view product, std::string_view version, std::string_view platform)
{
    return std::string(product) + "-" + std::string(version) + "-" + std::string(platform) + ".index.json";
}

std::expected<ReleaseIndex, std::string> parse_release_index(std::string_view text)
{
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(std::string("the release index is not a JSON object"));
    ReleaseIndex index;
    for (auto [name, field] : { std::pair { "identifier", &index.identifier }, std::pair { "version", &index.version },
             std::pair { "platform", &index.platform } }) {
        auto found = document.find(name);
        if (found == document.end() || !found->is_string())
            return std::unexpected(std::string("the release index lacks its ") + name);
        *field = found->get<std::string>();
    }
    auto entries = document.find("entries");
    if (entries == document.end() || !entries->is_array())
        return std::unexpected(std::string("the release index lacks its entries"));
    if (entries->size() > max_index_entries)
        return std::unexpected("the release index lists more than " + std::to_string(max_index_entries) + " entries");

    // A set is needed because the previous entry may lie elsewhere: '-' sorts before '/', so
    // "lib", "lib-x", "lib/a" is the right order, and "lib/a" follows "lib-x", not its own folder.
    std::set<std::string, std::less<>> folders;
    for (auto const& item : *entries) {
        auto entry = read_entry(item);
        if (!entry)
            return std::unexpected("the release index is not valid: " + entry.error());
        // Comparing with the last entry alone is enough, since those before it are already in
        // strictly rising order; equality catches a repeated path.
        if (!index.entries.empty() && index.entries.back().path >= entry->path)
            return std::unexpected("the release index is not valid: " + entry->path + " is out of order or twice");
        // Every entry's folder is listed before it, so the tree has one shape only.
        if (auto slash = entry->path.rfind('/'); slash != std::string::npos && !folders.contains(entry->path.substr(0, slash)))
            return std::unexpected("the release index is not valid: " + entry->path + " lies in no listed folder");
        // Only folders are recorded, so an entry beneath a listed file or link is refused.
        if (entry->kind == IndexEntry::Kind::Folder)
            folders.insert(entry->path);
        index.entries.push_back(std::move(*entry));
    }
    return index;
}

std::expected<ReleaseIndex, std::string> verify_release_index(MinisignKey const& key, std::span<std::uint8_t const> bytes,
    std::string_view signature_base64, IndexExpectation const& expected)
{
    auto comment = key.verify(bytes, signature_base64);
    if (!comment)
        return std::unexpected("the release index's signature does not verify: " + comment.error());
    auto const& name = expected.file_name;
    auto wanted = expected.product + " " + expected.version + " " + expected.platform + " " + name;
    // The comment is compared as a whole, so even an extra space refuses it.
    if (name.empty() || *comment != wanted)
        return std::unexpected("the release index is signed as \"" + *comment + "\", not as " + name);
    auto index = parse_release_index({ reinterpret_cast<char const*>(bytes.data()), bytes.size() });
    if (!index)
        return index;
    // The identifier appears only inside the index and the product only in the comment, so neither
    // check can replace the other.
    if (index->identifier != expected.identifier || index->version != expected.version
        || index->platform != expected.platform)
        return std::unexpected("the release index describes " + index->identifier + " " + index->version + " for "
            + index->platform + ", not the offered release");
    return index;
}

std::expected<std::string, std::string> file_sha256(fs::path const& file)
{
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, so a file swapped
    // for a link after the caller's test is not followed.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::unexpected(file.string() + " cannot be read");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<unsigned char, 1 << 16> block;
    ssize_t got = 0;
    // Reads up to 65536 bytes at a time: a file of 150000 bytes may come as 65536, 65536 and
    // 18928. Zero ends the file and a negative value is an error; both leave the loop, so the
    // descriptor is closed before they are told apart.
    while ((got = ::read(fd, block.data(), block.size())) > 0)
        crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(got));
    ::close(fd);
    if (got < 0)
        return std::unexpected(file.string() + " cannot be read");
    return finish_sha256_hex(state);
}

IndexPlan plan_from_index(ReleaseIndex const& index, fs::path const& running_bundle)
{
    // What the running bundle holds, by content: its regular files as they are now, whatever it says of itself.
    std::map<std::string, fs::path> held;
    std::error_code error;
    // A folder that cannot be opened ends the walk without failing the plan: contents not seen are
    // merely fetched.
    for (auto it = fs::recursive_directory_iterator(running_bundle, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // is_regular_file() follows links, so a link to a file needs the second test to be left
        // out.
        if (!it->is_regular_file(error) || it->is_symlink(error))
            continue;
        // A file that cannot be hashed counts as not held. Of several files with the same content,
        // the first one met is kept.
        if (auto digest = file_sha256(it->path()))
            held.emplace(std::move(*digest), it->path());
    }

    IndexPlan plan;
    // Starts as a known zero; the first fetch without a size resets it, and it stays unknown from
    // then on, because adding requires a value.
    plan.object_bytes = 0;
    std::set<std::string, std::less<>> fetched;
    for (auto const& entry : index.entries) {
        if (entry.kind != IndexEntry::Kind::File)
            continue;
        // Counts every file entry, while fetch_bytes counts a content once: two 5-byte files with
        // the same content not held add 10 here and 5 there.
        plan.total_bytes += entry.size;
        if (auto found = held.find(entry.sha256); found != held.end())
            plan.copies.emplace(entry.sha256, found->second);
        else if (fetched.insert(entry.sha256).second) {
            plan.fetches.push_back(&entry);
            // An empty file stays in the fetch list, but it gets no delta and cannot make
            // object_bytes unknown.
            if (entry.size == 0) // never fetched
                continue;
            PlannedDelta chosen;
            // Only deltas whose source is held compete: with offers of 900 (held), 400 (not held)
            // and 600 (held), the one of 600 is chosen. On equal sizes the earlier offer stays.
            for (auto const& delta : entry.deltas)
                if (auto source = held.find(delta.source_sha256); source != held.end() && (!chosen.offer || delta.size < chosen.offer->size))
                    chosen = { &delta, source->second };
            if (chosen.offer)
                plan.deltas.emplace(entry.sha256, chosen);
            plan.fetch_bytes += chosen.offer ? chosen.offer->size : entry.size;
            if (plan.object_bytes && (chosen.offer || entry.object_size))
                *plan.object_bytes += chosen.offer ? chosen.offer->size : *entry.object_size;
            else
                plan.object_bytes.reset();
        }
    }
    return plan;
}

}
