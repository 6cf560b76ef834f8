/*
 * Unpacks a libarchive stream into an already opened folder, stripping the archive's single
 * top-level folder from each path. Headers are read in order; each entry is checked and then made
 * as a folder, file or link relative to opened folder descriptors, without following links on the
 * way. Folder modes are only collected during this and applied at the end. The first refusal stops
 * the work and leaves in the root what was written by then.
 */
#include "framework/updater/install/Unpacker.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <ranges>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <archive_entry.h>

#include "framework/updater/install/ArchiveEntries.h"
#include "framework/updater/install/FaultPoint.h"
#include "support/FileDescriptor.h"

namespace tovrek::framework {

namespace {

// Folders the archive does not list get the usual mode; listed ones get theirs once everything is unpacked, so that
// a read-only folder can still be filled.
constexpr mode_t implicit_folder_mode = 0755;
// The permission bits without group and other write; set-user-id, set-group-id and sticky are dropped.
constexpr mode_t kept_mode_bits = 0755;
// A folder the owner cannot list or enter could be neither checked nor replaced by a later update.
constexpr mode_t folder_owner_bits = 0500;

// The result converts to both expected types used here, so functions returning void and int can
// share it.
std::unexpected<std::string> refusal(std::string detail)
{
    return std::unexpected(std::move(detail));
}

std::string errno_text(int error)
{
    return std::system_category().message(error);
}

// Writes the archive's entries below the root. Texts name entries relative to the bundle (the archive's top-level
// folder left out), never where the bundle is.
class Unpacker {
public:
    // The description is kept by reference and has to outlive the Unpacker.
    Unpacker(FileDescriptor root, std::optional<BundleDescription> const& description)
        : m_root(std::move(root))
        , m_description(description)
    {
        // The bundle folder itself gets a mode even when the archive never lists it.
        m_folder_modes[""] = implicit_folder_mode;
    }

    std::expected<void, std::string> unpack(archive* reader)
    {
        archive_entry* entry = nullptr;
        while (true) {
            int status = archive_read_next_header(reader, &entry);
            if (status == ARCHIVE_EOF)
                break;
            // libarchive's codes for failed and fatal lie below ARCHIVE_WARN, so an entry read
            // with a mere warning is still unpacked.
            if (status < ARCHIVE_WARN)
                return damaged(reader);
            if (auto result = unpack_entry(reader, entry); !result)
                return result;
        }
        // m_top is set by the first entry with a name component, so an archive holding only "./"
        // counts as empty too.
        if (!m_top)
            return refusal("the archive is empty");
        return finish();
    }

private:
    std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry)
    {
        char const* raw_name = archive_entry_pathname(entry);
        if (raw_name == nullptr)
            return refusal("the archive holds an entry without a readable name");
        auto components = entry_components(raw_name);
        if (!components)
            return refusal(components.error());
        auto type = archive_entry_filetype(entry);

        if (components->empty()) {
            // "./": the folder that holds the top-level folder; it carries nothing to unpack.
            if (type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr)
                return {};
            return refusal("the archive holds an entry outside its top-level folder (" + std::string(raw_name) + ")");
        }
        // The first named entry decides the top-level folder, and every later one has to share it.
        if (!m_top)
            m_top = components->front();
        else if (*m_top != components->front())
            return refusal("the archive holds an entry outside its top-level folder (" + std::string(raw_name) + ")");
        // From here on paths are relative to the bundle: App/bin/tool becomes bin/tool, and App
        // itself becomes an empty list.
        components->erase(components->begin());
        auto const relative = join_components(*components, components->size());
        std::string_view name = relative;

        // A hard link entry may carry a regular file's type, so it has to be refused before the
        // switch on type.
        if (archive_entry_hardlink(entry) != nullptr)
            return refusal("the archive holds a hard link (" + relative + ")");
        // For example, 0666 becomes 0644 and 04775 becomes 0755.
        mode_t mode = archive_entry_perm(entry) & kept_mode_bits;

        if (components->empty()) {
            if (type != AE_IFDIR)
                return refusal("the archive's top-level entry is not a folder");
            // A listed mode of 0600 becomes 0700 here, so the owner can still enter the folder.
            m_folder_modes[""] = mode | folder_owner_bits;
            return {};
        }
        // Without a description this check is left out and the other rules alone decide.
        if (m_description && !m_description->files.contains(relative))
            return refusal("the archive holds " + relative + ", which is not part of the bundle its description lists");

        switch (type) {
        case AE_IFDIR: {
            auto folder = open_folder(*components, components->size(), name);
            if (!folder)
                return std::unexpected(folder.error());
            // Assigned, not emplaced: when lib/a came before lib, the folder already has the
            // implicit mode, and the listed one must replace it. If a folder is listed twice, the
            // last mode wins.
            m_folder_modes[join_components(*components, components->size())] = mode | folder_owner_bits;
            return {};
        }
        case AE_IFREG:
            return write_file(reader, entry, *components, mode, name);
        case AE_IFLNK:
            return make_link(entry, *components, name);
        default:
            return refusal("the archive holds a device, pipe, socket or other special file (" + std::string(name) + ")");
        }
    }

    // Opens (making them as needed) the first `count` components as folders below the root, never following a link.
    std::expected<int, std::string> open_folder(std::vector<std::string> const& components, std::size_t count, std::string_view name)
    {
        std::string path = join_components(components, count);
        // Consecutive entries of one folder reuse its descriptor. The returned number is only
        // lent: m_cached_folder owns it, and the next call for another path closes it.
        if (m_cached_folder && m_cached_folder->first == path)
            return m_cached_folder->second.get();

        // A fresh descriptor for the root, which the loop can replace while m_root stays open.
        // With a count of 0 it is the result itself.
        FileDescriptor current(::openat(m_root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current)
            return refusal("the new bundle folder could not be opened (" + errno_text(errno) + ")");
        for (std::size_t i = 0; i < count; ++i) {
            auto const& component = components[i];
            // Mode 0700 keeps the folder writable for its owner until finish sets the real one.
            // Only a folder made here gets the implicit mode; one that already exists keeps the
            // mode recorded for it.
            if (::mkdirat(current.get(), component.c_str(), 0700) == 0)
                m_folder_modes.emplace(join_components(components, i + 1), implicit_folder_mode);
            else if (errno != EEXIST)
                return refusal("the folder " + join_components(components, i + 1) + " could not be made (" + errno_text(errno) + ")");
            // O_NOFOLLOW guards only the last component of a path, which is why the walk opens one
            // component at a time. An EEXIST from mkdirat may stand for a link or a file, and this
            // open is what finds that out.
            FileDescriptor next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                // Systems differ in which of the two errors they give for a link; a plain file
                // gives ENOTDIR.
                if (errno == ELOOP || errno == ENOTDIR)
                    return refusal("the archive holds a path through a link or a file (" + std::string(name) + ")");
                return refusal("the folder " + join_components(components, i + 1) + " could not be opened (" + errno_text(errno) + ")");
            }
            current = std::move(next);
        }
        m_cached_folder.emplace(std::move(path), std::move(current));
        return m_cached_folder->second.get();
    }

    std::expected<void, std::string> write_file(archive* reader, archive_entry* entry,
        std::vector<std::string> const& components, mode_t mode, std::string_view name)
    {
        auto folder = open_folder(components, components.size() - 1, name);
        if (!folder)
            return std::unexpected(folder.error());
        // O_EXCL makes an existing name fail, even a link, so a repeated entry never overwrites an
        // earlier one. The file stays private to its owner until its content is complete.
        FileDescriptor file(::openat(*folder, components.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            if (errno == EEXIST)
                return refusal("the archive holds " + std::string(name) + " twice");
            return refusal("the file " + std::string(name) + " could not be made (" + errno_text(errno) + ")");
        }
        while (true) {
            void const* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int status = archive_read_data_block(reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status < ARCHIVE_WARN)
                return damaged(reader);
            auto const* bytes = static_cast<char const*>(block);
            while (size > 0) {
                // Each block goes to its own offset, so gaps between the blocks of a sparse file
                // stay holes. A short write continues where it stopped: 60 of 100 bytes at offset
                // 4096 leave 40 to write at 4156.
                ssize_t written = ::pwrite(file.get(), bytes, size, offset);
                if (written < 0 && errno == EINTR)
                    continue;
                // Zero counts as a failure too, as the loop would otherwise never end.
                if (written <= 0)
                    return refusal("the file " + std::string(name) + " could not be written (" + errno_text(errno) + ")");
                bytes += written;
                size -= static_cast<std::size_t>(written);
                offset += written;
            }
        }
        // A sparse file may end in a hole that no block wrote.
        if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0)
            return refusal("the file " + std::string(name) + " could not be written (" + errno_text(errno) + ")");
        // Unlike the mode given to openat, fchmod is not cut by the umask. Coming after the
        // writes, it can also make the file read-only.
        if (::fchmod(file.get(), mode) != 0)
            return refusal("the permissions of " + std::string(name) + " could not be set (" + errno_text(errno) + ")");
        // Closed by hand because some file systems report a failed write only now. release gives
        // the descriptor up first, so that the destructor does not close it a second time.
        if (::close(file.release()) != 0 && errno != EINTR)
            return refusal("the file " + std::string(name) + " could not be written (" + errno_text(errno) + ")");
        fault_point();
        return {};
    }

    std::expected<void, std::string> make_link(archive_entry* entry, std::vector<std::string> const& components,
        std::string_view name)
    {
        char const* target = archive_entry_symlink(entry);
        // The second argument is the number of folders above the link, 2 for lib/sub/x, since a
        // relative target is resolved from the link's own folder.
        if (target == nullptr || !link_stays_inside(target, components.size() - 1))
            return refusal("the archive holds a link that leads outside the bundle (" + std::string(name) + ")");
        auto folder = open_folder(components, components.size() - 1, name);
        if (!folder)
            return std::unexpected(folder.error());
        // The target need not exist yet, so a link may come before the file it names. symlinkat
        // never replaces an existing name.
        if (::symlinkat(target, *folder, components.back().c_str()) != 0) {
            if (errno == EEXIST)
                return refusal("the archive holds " + std::string(name) + " twice");
            return refusal("the link " + std::string(name) + " could not be made (" + errno_text(errno) + ")");
        }
        return {};
    }

    // Runs once after the last entry. In the map's order a folder sorts before what lies in it, so
    // walking backwards gives lib/sub, then lib, then the root, whose key is the empty string.
    std::expected<void, std::string> finish()
    {
        m_cached_folder.reset();
        // Deepest first: a folder's own mode may forbid what its children's need.
        for (auto const& [path, mode] : std::views::reverse(m_folder_modes)) {
            // An empty path would make fchmodat fail, so the root is addressed as ".".
            char const* relative = path.empty() ? "." : path.c_str();
            if (::fchmodat(m_root.get(), relative, mode, 0) != 0)
                return refusal("the permissions of the folder " + path + " could not be set (" + errno_text(errno) + ")");
        }
        return {};
    }

    static std::unexpected<std::string> damaged(archive* reader)
    {
        // libarchive may have no text for the error, and a null pointer must not reach the string.
        char const* text = archive_error_string(reader);
        return refusal(std::string("the archive is damaged (") + (text ? text : "unknown error") + ")");
    }

    FileDescriptor m_root;
    std::optional<BundleDescription> const& m_description;
    // The top-level folder's name, unset until the first entry that has one.
    std::optional<std::string> m_top;
    std::map<std::string, mode_t> m_folder_modes; // relative path ("" for the root) → mode, applied at the end
    std::optional<std::pair<std::string, FileDescriptor>> m_cached_folder; // the last folder written into, kept open
};

}

// Works on a duplicate of root, which the Unpacker closes when done; the caller's descriptor stays
// open and the reader remains the caller's to free.
std::expected<void, std::string> unpack_archive(archive* reader, int root, std::optional<BundleDescription> const& description)
{
    Unpacker unpacker(FileDescriptor(::dup(root)), description);
    return unpacker.unpack(reader);
}

}
