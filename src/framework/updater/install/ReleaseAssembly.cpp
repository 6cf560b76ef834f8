/*
 * Makes a whole release tree beside the running bundle from a signed index, taking unchanged files
 * from the bundle and fetching the rest as zstd deltas or objects. assemble_release fetches and
 * verifies the index, plans the work from it, lets an Assembly build the tree in the assembling
 * folder, compares that tree with the index and renames it to assembled. Assembly::run makes
 * folders first, then fetched files, then copies and links, and sets folder modes last. Errors
 * travel up as texts; a failed build loses its tree but not the objects folder. check_waiting_tree
 * repeats the comparison from disk.
 */
#include "framework/updater/install/ReleaseAssembly.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <ranges>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include "framework/Log.h"
#include "framework/updater/install/ArchiveEntries.h"
#include "framework/updater/install/DeltaPatch.h"
#include "framework/updater/install/FaultPoint.h"
#include "framework/updater/fetch/ReleaseObjects.h"
#include "framework/updater/release/BundleDescription.h"
#include "framework/updater/release/DescriptionFromIndex.h"
#include "framework/updater/release/Sha256Hex.h"
#include "support/DurableFile.h"
#include "support/FileDescriptor.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

// The modes an install keeps: no group or other write, no set-id or sticky bits; folders stay the owner's to enter.
constexpr mode_t kept_mode_bits = 0755;
// A folder listed as 02775 ends as 0755, and one listed as 0 ends as 0500.
constexpr mode_t folder_owner_bits = 0500;

std::string errno_text(int error)
{
    return std::system_category().message(error);
}

// A file's whole text (an index is at most a few MiB); empty when it cannot be read.
std::string read_whole_file(fs::path const& path)
{
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    if (!in)
        return text;
    std::array<char, 1 << 16> block;
    ssize_t got = 0;
    while ((got = ::read(in.get(), block.data(), block.size())) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(block.data(), static_cast<std::size_t>(got));
    // A read that fails midway gives no text at all, so half an index does not pass for a whole
    // one.
    return got < 0 ? std::string() : text;
}

// Closes now, for the error a close may report about the writes before it.
bool close_reporting(FileDescriptor& fd)
{
    // The descriptor is released first so that its destructor does not close the number again. On
    // Linux it is gone even after EINTR, which therefore counts as closed.
    return ::close(fd.release()) == 0 || errno == EINTR;
}

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

bool write_all(int fd, char const* data, std::size_t size)
{
    // One write may take only part: of 65536 bytes with 40000 taken, 25536 go into the next call.
    // A result of 0 counts as a failure, so the loop cannot spin.
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Unpacks a zstd object into a new file, checking its length and SHA-256 against the entry as it is written: an
// object that would unpack to more than the entry's size stops there.
std::expected<void, std::string> unpack_object(fs::path const& object, fs::path const& file, IndexEntry const& entry)
{
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return std::unexpected(std::string("no object reader could be made"));
    // Only zstd and the raw format are enabled: raw treats the unpacked bytes as one entry without
    // a header or name of its own.
    archive_read_support_filter_zstd(reader.get());
    archive_read_support_format_raw(reader.get());
    archive_entry* header = nullptr;
    // The raw format would take uncompressed bytes as well, so the filter's code is what shows
    // that the object really was zstd.
    if (archive_read_open_filename(reader.get(), object.c_str(), 1 << 16) != ARCHIVE_OK
        || archive_read_next_header(reader.get(), &header) != ARCHIVE_OK
        || archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_ZSTD)
        return std::unexpected("the object of " + entry.path + " is not zstd-compressed");

    FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected("the file " + entry.path + " could not be made (" + errno_text(errno) + ")");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<char, 1 << 16> block;
    std::uint64_t written = 0;
    while (true) {
        la_ssize_t got = archive_read_data(reader.get(), block.data(), block.size());
        if (got < 0) {
            char const* text = archive_error_string(reader.get());
            return std::unexpected("the object of " + entry.path + " is damaged (" + (text ? text : "unknown error") + ")");
        }
        if (got == 0)
            break;
        written += static_cast<std::uint64_t>(got);
        // Checked before the block is hashed or written: for an entry of 100000 bytes, a second
        // full block brings the count to 131072, and only the first 65536 have been written.
        if (written > entry.size)
            return std::unexpected("the object of " + entry.path + " unpacks to more than the file's size");
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char const*>(block.data()),
            static_cast<unsigned long long>(got));
        if (!write_all(out.get(), block.data(), static_cast<std::size_t>(got)))
            return std::unexpected("the file " + entry.path + " could not be written (" + errno_text(errno) + ")");
    }
    // An object that ends early passes the test in the loop and is caught here.
    if (written != entry.size || finish_sha256_hex(state) != entry.sha256)
        return std::unexpected("the object of " + entry.path + " does not hold the content its index names");
    if (::fchmod(out.get(), entry.mode & kept_mode_bits) != 0 || !close_reporting(out))
        return std::unexpected("the file " + entry.path + " could not be written (" + errno_text(errno) + ")");
    return {};
}

// Copies a file's content: shared blocks where the file system can (a reflink), else a copy in the kernel, else
// through a buffer.
std::expected<void, std::string> copy_content(fs::path const& from, fs::path const& to, IndexEntry const& entry)
{
    // The content is not compared here; check_release_tree hashes the finished file, which also
    // catches a source that changed after the plan was made.
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return std::unexpected("the running bundle's copy of " + entry.path + " cannot be read (" + errno_text(errno) + ")");
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected("the file " + entry.path + " could not be made (" + errno_text(errno) + ")");
    // Any failure of the reflink, for instance across file systems, goes on to copying.
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
        bool in_kernel = true;
        while (true) {
            // With null offsets both files' positions move on with each call, so the next
            // continues where this one stopped; 0 means the end of the source.
            ssize_t copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t(1) << 30, 0);
            if (copied == 0)
                break;
            if (copied > 0)
                continue;
            if (errno == EINTR)
                continue;
            // The buffer takes over only while the output's position is still 0: the source's
            // position is then 0 too, and the loop below starts at the first byte. The same error
            // after some bytes were copied ends the copy.
            if ((errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) && ::lseek(out.get(), 0, SEEK_CUR) == 0) {
                in_kernel = false;
                break;
            }
            return std::unexpected("the file " + entry.path + " could not be written (" + errno_text(errno) + ")");
        }
        if (!in_kernel) {
            std::array<char, 1 << 16> block;
            ssize_t got = 0;
            while ((got = ::read(in.get(), block.data(), block.size())) > 0 || (got < 0 && errno == EINTR))
                if (got > 0 && !write_all(out.get(), block.data(), static_cast<std::size_t>(got)))
                    return std::unexpected("the file " + entry.path + " could not be written (" + errno_text(errno) + ")");
            if (got < 0)
                return std::unexpected("the running bundle's copy of " + entry.path + " cannot be read (" + errno_text(errno) + ")");
        }
    }
    if (::fchmod(out.get(), entry.mode & kept_mode_bits) != 0 || !close_reporting(out))
        return std::unexpected("the file " + entry.path + " could not be written (" + errno_text(errno) + ")");
    return {};
}

// Builds the tree of the index in the folder. Objects go to the objects folder first, each continued where an
// earlier try left it.
class Assembly {
public:
    Assembly(ReleasePlace const& place, UpdaterSettings const& settings, DownloadPace& pace, IndexOffer const& offer,
        ReleaseIndex const& index, IndexPlan const& plan, DownloadProgress const& on_progress, std::uint64_t index_bytes)
        : m_version(index.version)
        , m_place(place)
        , m_settings(settings)
        , m_pace(pace)
        , m_offer(offer)
        , m_index(index)
        , m_plan(plan)
        , m_on_progress(on_progress)
        , m_done(index_bytes)
    {
        // With an index of 20000 bytes and objects of 500000 the total is 520000. Without the
        // objects' sizes it stays unset, and progress is reported without a total.
        if (plan.object_bytes)
            m_total = index_bytes + *plan.object_bytes;
        // The description is written from the index when it says the same, so it is never fetched.
        for (auto const* entry : plan.fetches)
            if (entry->path == bundle_description_path) {
                auto text = description_from_index(index);
                if (text.size() != entry->size || sha256_hex(text) != entry->sha256)
                    break;
                m_description = std::move(text);
                auto delta = plan.deltas.find(entry->sha256);
                // The description's share leaves the total again, counted as the delta's size
                // where one is planned and else as the object's.
                if (m_total)
                    *m_total -= delta != plan.deltas.end() ? delta->second.offer->size : entry->object_size.value_or(0);
            }
    }

    std::expected<void, std::string> run()
    {
        auto const& tree = m_place.assembling;
        // mkdir fails on a folder that exists, so assemble_release removes an earlier tree first.
        if (::mkdir(tree.c_str(), 0700) != 0)
            return std::unexpected("no folder could be made beside the bundle (" + errno_text(errno) + ")");
        // A parent must come before its children in the index, or mkdir fails. The folders start
        // as 0700 so that files can be made in them whatever mode they end with.
        for (auto const& entry : m_index.entries)
            if (entry.kind == IndexEntry::Kind::Folder && ::mkdir((tree / entry.path).c_str(), 0700) != 0)
                return std::unexpected("the folder " + entry.path + " could not be made (" + errno_text(errno) + ")");

        // Fetched files come before the copies, because a copy's source may be a file that was
        // just fetched.
        if (auto fetched = fetch_objects(); !fetched)
            return fetched;
        for (auto const& entry : m_index.entries) {
            // A file not yet written has its content in the bundle or in a fetched file: when two
            // paths share a SHA-256 and the first was fetched, the second is copied from it. The
            // plan must name one of the two sources, as at() throws otherwise.
            if (entry.kind == IndexEntry::Kind::File && !m_written.contains(entry.path)) {
                auto source = m_plan.copies.find(entry.sha256);
                auto const& from = source != m_plan.copies.end() ? source->second : m_fetched.at(entry.sha256);
                if (auto copied = copy_content(from, tree / entry.path, entry); !copied)
                    return copied;
            } else if (entry.kind == IndexEntry::Kind::Link) {
                auto depth = static_cast<std::size_t>(std::ranges::count(entry.path, '/'));
                if (!link_stays_inside(entry.target, depth))
                    return std::unexpected("the index lists a link that leads outside the bundle (" + entry.path + ")");
                if (::symlink(entry.target.c_str(), (tree / entry.path).c_str()) != 0)
                    return std::unexpected("the link " + entry.path + " could not be made (" + errno_text(errno) + ")");
            }
        }
        // Deepest first: a folder's own mode may forbid what its children's need.
        for (auto const& entry : std::views::reverse(m_index.entries))
            if (entry.kind == IndexEntry::Kind::Folder
                && ::chmod((tree / entry.path).c_str(), (entry.mode & kept_mode_bits) | folder_owner_bits) != 0)
                return std::unexpected("the permissions of the folder " + entry.path + " could not be set");
        // The index lists what lies in the tree but not the tree's own folder, which gets its mode
        // here.
        if (::chmod(tree.c_str(), 0755) != 0)
            return std::unexpected("the permissions of the new bundle folder could not be set");
        return {};
    }

private:
    std::expected<void, std::string> fetch_objects()
    {
        std::error_code error;
        fs::create_directory(m_place.objects, error);
        if (error)
            return std::unexpected("no folder for objects could be made beside the bundle (" + error.message() + ")");
        // What an earlier offer left that this one does not need.
        std::set<std::string, std::less<>> wanted;
        // A file with a delta keeps both names, the delta's and the object's: the delta may fail,
        // and what an earlier try left of the object is then still there to continue.
        for (auto const* entry : m_plan.fetches) {
            wanted.insert(entry->sha256);
            wanted.insert(entry->sha256 + ".record");
            if (auto delta = m_plan.deltas.find(entry->sha256); delta != m_plan.deltas.end()) {
                auto name = delta_object_name(delta->second.offer->source_sha256, entry->sha256);
                wanted.insert(name);
                wanted.insert(name + ".record");
            }
        }
        for (auto const& kept : fs::directory_iterator(m_place.objects, error))
            if (!wanted.contains(kept.path().filename().string()))
                remove_tree(kept.path());

        auto base = m_offer.objects;
        while (base.ends_with('/'))
            base.pop_back();
        for (auto const* entry : m_plan.fetches) {
            auto file = m_place.assembling / entry->path;
            if (m_description && entry->path == bundle_description_path) {
                if (!write_description(*entry, file))
                    return std::unexpected("the file " + entry->path + " could not be written (" + errno_text(errno) + ")");
                m_written.insert(entry->path);
                // Noted as fetched too, so that another path with the same content can be copied
                // from it.
                m_fetched.emplace(entry->sha256, file);
                continue;
            }
            // A delta that fails for any reason leaves the file to its object.
            if (auto delta = m_plan.deltas.find(entry->sha256); delta != m_plan.deltas.end()) {
                auto made = take_delta(*entry, delta->second, base, file);
                if (made) {
                    m_written.insert(entry->path);
                    m_fetched.emplace(entry->sha256, file);
                    continue;
                }
                log::updater().warn("update {}: the delta of {} was not used, fetching its object instead: {}",
                    m_version, entry->path, made.error());
                // The total counted only the delta for this file: when a delta of 300 bytes fails
                // and the object has 2000, it grows by 2000. If the object's size is unknown, the
                // total is unknown from here on.
                if (m_total && entry->object_size)
                    *m_total += *entry->object_size;
                else
                    m_total.reset();
            }
            if (auto fetched = take_object(*entry, base + "/" + entry->sha256, file); !fetched)
                return fetched;
            m_written.insert(entry->path);
            m_fetched.emplace(entry->sha256, file);
        }
        return {};
    }

    bool write_description(IndexEntry const& entry, fs::path const& file)
    {
        FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return out && write_all(out.get(), m_description->data(), m_description->size())
            && ::fchmod(out.get(), entry.mode & kept_mode_bits) == 0 && close_reporting(out);
    }

    std::expected<void, std::string> take_delta(IndexEntry const& entry, PlannedDelta const& delta, std::string const& base,
        fs::path const& file)
    {
        auto name = delta_object_name(delta.offer->source_sha256, entry.sha256);
        DownloadFiles files { m_place.objects / name, m_place.objects / (name + ".record") };
        auto progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
            if (m_on_progress)
                m_on_progress(m_done + done, m_total);
        };
        if (auto fetched = fetch_delta(files, m_settings, m_pace, base + "/" + name, name, delta.offer->size, progress); !fetched)
            return fetched;
        std::error_code unknown;
        // Later progress starts from here; the whole file counts, whatever part of it came from an
        // earlier try.
        m_done += fs::file_size(files.file, unknown);
        auto made = apply_delta(delta.source, files.file, file, entry, m_settings.max_delta_window);
        if (!made) {
            // The delta goes so that a later try does not continue a bad one, and the file goes
            // because take_object makes the same path with O_EXCL, which fails on an existing
            // file.
            discard_files(files);
            fs::remove(file, unknown);
        }
        return made;
    }

    std::expected<void, std::string> take_object(IndexEntry const& entry, std::string const& url, fs::path const& file)
    {
        if (entry.size == 0) { // nothing to fetch; the check of the tree tells whether empty is its content
            FileDescriptor empty(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!empty || ::fchmod(empty.get(), entry.mode & kept_mode_bits) != 0)
                return std::unexpected("the file " + entry.path + " could not be made (" + errno_text(errno) + ")");
            return {};
        }
        DownloadFiles object { m_place.objects / entry.sha256, m_place.objects / (entry.sha256 + ".record") };
        auto progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
            if (m_on_progress)
                m_on_progress(m_done + done, m_total);
        };
        if (auto fetched = fetch_object(object, m_settings, m_pace, url, entry.sha256, entry.size, progress); !fetched)
            return std::unexpected("the object of " + entry.path + ": " + fetched.error());
        std::error_code unknown;
        m_done += fs::file_size(object.file, unknown);
        // A failure here can leave a partly written file in the tree; it ends the whole assembly,
        // and assemble_release then removes the tree.
        if (auto unpacked = unpack_object(object.file, file, entry); !unpacked) {
            discard_files(object); // never continued: more of it could not make it right
            return unpacked;
        }
        return {};
    }

    // The references from here on are to the caller's objects, which must outlive the assembly.
    std::string const& m_version;
    ReleasePlace const& m_place;
    UpdaterSettings const& m_settings;
    DownloadPace& m_pace;
    IndexOffer const& m_offer;
    ReleaseIndex const& m_index;
    IndexPlan const& m_plan;
    DownloadProgress const& m_on_progress;
    // Bytes fetched before the object now in progress, the index included; each progress report
    // adds the current object's count to it.
    std::uint64_t m_done;
    std::optional<std::uint64_t> m_total; // known when the index gives each object's size
    std::optional<std::string> m_description; // bundle.json as made from the index, when it is the release's own
    std::set<std::string, std::less<>> m_written;  // paths written from an object or a delta
    std::map<std::string, fs::path> m_fetched;     // SHA-256 → the file of the tree made from its object or delta
};

}

std::expected<fs::path, AssemblyRefusal> assemble_release(ReleasePlace const& place, fs::path const& bundle,
    UpdaterSettings const& settings, DownloadPace& pace, MinisignKey const& key, IndexOffer const& offer,
    IndexExpectation const& expected, DownloadProgress const& on_progress)
{
    auto fetched = fetch_index(settings, offer.url);
    if (!fetched)
        return std::unexpected(AssemblyRefusal { fetched.error() });
    if (on_progress)
        on_progress(fetched->fetched_bytes, std::nullopt);
    auto const& text = fetched->text;
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    // No entry of the index is used until this has checked it against the key, the signature and
    // what the caller expects.
    auto index = verify_release_index(key, bytes, offer.signature, expected);
    if (!index)
        return std::unexpected(AssemblyRefusal { index.error() });
    if (index->entries.size() > settings.unpack_limits.max_entries)
        return std::unexpected(AssemblyRefusal { "the release has more entries than an update may unpack" });

    // Assembled in an earlier run from this very index: taken again if it still matches it.
    if (holds_waiting_release(place) && read_whole_file(place.index) == text && check_release_tree(place.assembled, *index))
        return place.assembled;

    auto plan = plan_from_index(*index, bundle);
    // This limit and the one on entries apply before any object is fetched or any folder made.
    if (plan.total_bytes > settings.unpack_limits.max_bytes)
        return std::unexpected(AssemblyRefusal { "the release is larger than an update may unpack" });
    // Multiplied out instead of divided, so nothing is rounded away: if the limit were 30, 301
    // bytes of 1000 would be too many (30100 against 30000). The false sets this refusal apart
    // from the others here, which leave that field at its default.
    if (plan.fetch_bytes * 100 > plan.total_bytes * max_assembly_percent)
        return std::unexpected(AssemblyRefusal { "its changed files are "
                + std::to_string(plan.fetch_bytes * 100 / plan.total_bytes) + "% of the release, more than the "
                + std::to_string(max_assembly_percent) + "% worth fetching alone",
            false });

    // A tree from an earlier try is made anew: its objects are still here, and the bundle may have changed since.
    for (auto const* tree : { &place.assembling, &place.assembled })
        if (auto removed = remove_tree(*tree))
            return std::unexpected(AssemblyRefusal { "an earlier assembled release could not be removed (" + removed.message() + ")" });
    Assembly assembly(place, settings, pace, offer, *index, plan, on_progress, fetched->fetched_bytes);
    auto built = assembly.run();
    if (built)
        built = check_release_tree(place.assembling, *index);
    // The index goes first: a tree is waiting only with the index it matched beside it.
    if (built && !write_file_durably(place.index, text))
        built = std::unexpected(std::string("the release's index could not be kept beside the bundle"));
    if (built) {
        fault_point();
        // The rename puts the whole tree in place in one step. A crash before it leaves a new
        // index without its tree; check_release_tree then fails in the next run, which builds
        // again.
        if (::rename(place.assembling.c_str(), place.assembled.c_str()) != 0)
            built = std::unexpected("the assembled release could not be kept beside the bundle (" + errno_text(errno) + ")");
        fault_point();
        sync_folder(place.folder);
    }
    // Only the tree is removed; the objects folder stays, so the next try can use what it holds.
    if (!built) {
        remove_tree(place.assembling);
        return std::unexpected(AssemblyRefusal { built.error() });
    }
    return place.assembled;
}

std::expected<void, std::string> check_waiting_tree(fs::path const& tree, fs::path const& index_file,
    MinisignKey const& key, std::string_view signature, IndexExpectation const& expected)
{
    auto text = read_whole_file(index_file);
    // Empty stands for a missing file, an unreadable one and a truly empty one alike.
    if (text.empty())
        return std::unexpected(std::string("the index of the assembled release is missing"));
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    // The index on disk is verified anew before the tree is compared with it, so an index changed
    // while the tree waited cannot vouch for a changed tree.
    auto index = verify_release_index(key, bytes, signature, expected);
    if (!index)
        return std::unexpected("the index of the assembled release does not verify (" + index.error() + ")");
    return check_release_tree(tree, *index);
}

std::expected<void, std::string> check_release_tree(fs::path const& tree, ReleaseIndex const& index)
{
    // The walk finds each path once and each must be listed; together with the count at the end
    // this shows that tree and index hold the same paths. The map keeps pointers into the index,
    // which must outlive it.
    std::map<std::string, IndexEntry const*, std::less<>> listed;
    for (auto const& entry : index.entries)
        listed.emplace(entry.path, &entry);
    std::size_t seen = 0;
    std::error_code error;
    // Links to folders are not followed, so a link is compared as a link and nothing outside the
    // tree is walked. A failed step also ends the loop, so the error is looked at again after it.
    for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        auto relative = it->path().lexically_relative(tree).generic_string();
        auto found = listed.find(relative);
        if (found == listed.end())
            return std::unexpected("the assembled release holds " + relative + ", which its index does not list");
        ++seen;
        auto const& entry = *found->second;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            return std::unexpected("the assembled " + relative + " cannot be read (" + errno_text(errno) + ")");
        // All twelve mode bits are compared, so a file with a set-id bit (04755) does not match a
        // kept mode of 0755.
        auto mode = info.st_mode & 07777;
        bool matches = false;
        switch (entry.kind) {
        case IndexEntry::Kind::Folder:
            // The same formula gives the folder its mode in Assembly::run; the two must change
            // together.
            matches = S_ISDIR(info.st_mode) && mode == ((entry.mode & kept_mode_bits) | folder_owner_bits);
            break;
        case IndexEntry::Kind::Link: {
            std::error_code unread;
            // The target is compared as text. A link's mode is left out, as Linux gives it no
            // meaning.
            matches = S_ISLNK(info.st_mode) && fs::read_symlink(it->path(), unread).string() == entry.target && !unread;
            break;
        }
        case IndexEntry::Kind::File:
            // Cheap tests come first: a file of another type, mode or size is refused without
            // being read.
            matches = S_ISREG(info.st_mode) && mode == (entry.mode & kept_mode_bits)
                && static_cast<std::uint64_t>(info.st_size) == entry.size && file_sha256(it->path()) == entry.sha256;
            break;
        }
        if (!matches)
            return std::unexpected("the assembled " + relative + " does not match its index");
    }
    if (error)
        return std::unexpected("the assembled release cannot be read (" + error.message() + ")");
    // With 3 paths listed and 2 found, each found one matched, yet the tree is incomplete.
    if (seen != listed.size())
        return std::unexpected(std::string("the assembled release lacks entries its index lists"));
    return {};
}

}
