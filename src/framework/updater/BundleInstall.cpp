#include "framework/updater/BundleInstall.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "framework/Log.h"
#include "framework/updater/ArchiveEntries.h"
#include "framework/updater/ArchiveSurvey.h"
#include "framework/updater/BundleDescription.h"
#include "framework/updater/BundleLock.h"
#include "framework/updater/BundleSlots.h"
#include "framework/updater/FaultPoint.h"
#include "framework/updater/PathExchange.h"
#include "framework/updater/Preflight.h"

namespace tovrek::framework {

namespace {

namespace fs = std::filesystem;

// Folders the archive does not list get the usual mode; listed ones get theirs once everything is unpacked, so that
// a read-only folder can still be filled.
constexpr mode_t implicit_folder_mode = 0755;
// The permission bits without group and other write; set-user-id, set-group-id and sticky are dropped.
constexpr mode_t kept_mode_bits = 0755;
// A folder the owner cannot list or enter could be neither checked nor replaced by a later update.
constexpr mode_t folder_owner_bits = 0500;

std::unexpected<std::string> failure(std::string detail)
{
    return std::unexpected("The update could not be installed: " + std::move(detail) + ".");
}

std::string errno_text(int error)
{
    return std::system_category().message(error);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// The folder an install unpacks into, removed again unless the install takes it over.
class Staging {
public:
    static std::expected<Staging, std::string> create_beside(fs::path const& bundle)
    {
        auto pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return failure("no folder could be made beside the bundle (" + errno_text(errno) + ")");
        return Staging(pattern);
    }

    Staging(Staging&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    Staging& operator=(Staging&&) = delete;
    ~Staging()
    {
        if (!m_path.empty())
            remove_tree(m_path);
    }

    fs::path const& path() const { return m_path; }

    // The folder is no longer removed at the end.
    fs::path release() { return std::exchange(m_path, {}); }

private:
    explicit Staging(fs::path path)
        : m_path(std::move(path))
    {
    }

    fs::path m_path;
};

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// Writes the archive's entries below the root. Texts name entries relative to the bundle (the archive's top-level
// folder left out), never where the bundle is.
class Unpacker {
public:
    Unpacker(Fd root, std::optional<BundleDescription> const& description)
        : m_root(std::move(root))
        , m_description(description)
    {
        m_folder_modes[""] = implicit_folder_mode;
    }

    std::expected<void, std::string> unpack(archive* reader)
    {
        archive_entry* entry = nullptr;
        while (true) {
            int status = archive_read_next_header(reader, &entry);
            if (status == ARCHIVE_EOF)
                break;
            if (status < ARCHIVE_WARN)
                return damaged(reader);
            if (auto result = unpack_entry(reader, entry); !result)
                return result;
        }
        if (!m_top)
            return failure("the archive is empty");
        return finish();
    }

private:
    std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry)
    {
        char const* raw_name = archive_entry_pathname(entry);
        if (raw_name == nullptr)
            return failure("the archive holds an entry without a readable name");
        auto components = entry_components(raw_name);
        if (!components)
            return failure(components.error());
        auto type = archive_entry_filetype(entry);

        if (components->empty()) {
            // "./": the folder that holds the top-level folder; it carries nothing to unpack.
            if (type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr)
                return {};
            return failure("the archive holds an entry outside its top-level folder (" + std::string(raw_name) + ")");
        }
        if (!m_top)
            m_top = components->front();
        else if (*m_top != components->front())
            return failure("the archive holds an entry outside its top-level folder (" + std::string(raw_name) + ")");
        components->erase(components->begin());
        auto const relative = join_components(*components, components->size());
        std::string_view name = relative;

        if (archive_entry_hardlink(entry) != nullptr)
            return failure("the archive holds a hard link (" + relative + ")");
        mode_t mode = archive_entry_perm(entry) & kept_mode_bits;

        if (components->empty()) {
            if (type != AE_IFDIR)
                return failure("the archive's top-level entry is not a folder");
            m_folder_modes[""] = mode | folder_owner_bits;
            return {};
        }
        if (m_description && !m_description->files.contains(relative))
            return failure("the archive holds " + relative + ", which is not part of the bundle its description lists");

        switch (type) {
        case AE_IFDIR: {
            auto folder = open_folder(*components, components->size(), name);
            if (!folder)
                return std::unexpected(folder.error());
            m_folder_modes[join_components(*components, components->size())] = mode | folder_owner_bits;
            return {};
        }
        case AE_IFREG:
            return write_file(reader, entry, *components, mode, name);
        case AE_IFLNK:
            return make_link(entry, *components, name);
        default:
            return failure("the archive holds a device, pipe, socket or other special file (" + std::string(name) + ")");
        }
    }

    // Opens (making them as needed) the first `count` components as folders below the root, never following a link.
    std::expected<int, std::string> open_folder(std::vector<std::string> const& components, std::size_t count, std::string_view name)
    {
        std::string path = join_components(components, count);
        if (m_cached_folder && m_cached_folder->first == path)
            return m_cached_folder->second.get();

        Fd current(::openat(m_root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid())
            return failure("the new bundle folder could not be opened (" + errno_text(errno) + ")");
        for (std::size_t i = 0; i < count; ++i) {
            auto const& component = components[i];
            if (::mkdirat(current.get(), component.c_str(), 0700) == 0)
                m_folder_modes.emplace(join_components(components, i + 1), implicit_folder_mode);
            else if (errno != EEXIST)
                return failure("the folder " + join_components(components, i + 1) + " could not be made (" + errno_text(errno) + ")");
            Fd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return failure("the archive holds a path through a link or a file (" + std::string(name) + ")");
                return failure("the folder " + join_components(components, i + 1) + " could not be opened (" + errno_text(errno) + ")");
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
        Fd file(::openat(*folder, components.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            if (errno == EEXIST)
                return failure("the archive holds " + std::string(name) + " twice");
            return failure("the file " + std::string(name) + " could not be made (" + errno_text(errno) + ")");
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
                ssize_t written = ::pwrite(file.get(), bytes, size, offset);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return failure("the file " + std::string(name) + " could not be written (" + errno_text(errno) + ")");
                bytes += written;
                size -= static_cast<std::size_t>(written);
                offset += written;
            }
        }
        // A sparse file may end in a hole that no block wrote.
        if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0)
            return failure("the file " + std::string(name) + " could not be written (" + errno_text(errno) + ")");
        if (::fchmod(file.get(), mode) != 0)
            return failure("the permissions of " + std::string(name) + " could not be set (" + errno_text(errno) + ")");
        if (::close(file.release()) != 0 && errno != EINTR)
            return failure("the file " + std::string(name) + " could not be written (" + errno_text(errno) + ")");
        fault_point();
        return {};
    }

    std::expected<void, std::string> make_link(archive_entry* entry, std::vector<std::string> const& components,
        std::string_view name)
    {
        char const* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(target, components.size() - 1))
            return failure("the archive holds a link that leads outside the bundle (" + std::string(name) + ")");
        auto folder = open_folder(components, components.size() - 1, name);
        if (!folder)
            return std::unexpected(folder.error());
        if (::symlinkat(target, *folder, components.back().c_str()) != 0) {
            if (errno == EEXIST)
                return failure("the archive holds " + std::string(name) + " twice");
            return failure("the link " + std::string(name) + " could not be made (" + errno_text(errno) + ")");
        }
        return {};
    }

    std::expected<void, std::string> finish()
    {
        m_cached_folder.reset();
        // Deepest first: a folder's own mode may forbid what its children's need.
        for (auto const& [path, mode] : std::views::reverse(m_folder_modes)) {
            char const* relative = path.empty() ? "." : path.c_str();
            if (::fchmodat(m_root.get(), relative, mode, 0) != 0)
                return failure("the permissions of the folder " + path + " could not be set (" + errno_text(errno) + ")");
        }
        return {};
    }

    static std::unexpected<std::string> damaged(archive* reader)
    {
        char const* text = archive_error_string(reader);
        return failure(std::string("the archive is damaged (") + (text ? text : "unknown error") + ")");
    }

    Fd m_root;
    std::optional<BundleDescription> const& m_description;
    std::optional<std::string> m_top;
    std::map<std::string, mode_t> m_folder_modes; // relative path ("" for the root) → mode, applied at the end
    std::optional<std::pair<std::string, Fd>> m_cached_folder; // the last folder written into, kept open
};

// A previous tree still here belongs to a version that is running now, so it is no longer needed; the marker of a
// first start would count against the new version.
std::expected<void, std::string> clear_slots(BundleSlots const& slots)
{
    if (auto removed = discard_tree(slots, slots.previous))
        return failure("the earlier previous version could not be removed (" + removed.message() + ")");
    std::error_code ignored;
    fs::remove(slots.started, ignored);
    return {};
}

// The steps after the new tree is complete in the unpacking folder: its description and shell checked, flushed,
// exchanged with the bundle, the old tree kept as the previous version.
std::expected<void, std::string> put_in_place(Staging& staging, int root, fs::path const& bundle, BundleSlots const& slots,
    BundleTarget const& target)
{
    std::error_code ignored;
    auto description = check_bundle_folder(staging.path(), target.identifier, target.platform);
    if (!description)
        return failure("the release is not a bundle of this application (" + description.error() + ")");
    if (description->version != target.version)
        return failure("the release describes itself as version " + description->version + ", not " + target.version);
    if (auto ran = preflight_shell(staging.path(), target.product, target.version); !ran)
        return failure("the new version does not run on this system (" + ran.error() + ")");
    // A bundle that runs its engine must get a runtime that runs here too: one built against libraries this system
    // lacks would leave every start on the failed start page.
    if (std::error_code unknown; fs::exists(bundle / runtime_path, unknown))
        if (auto ran = preflight_runtime(staging.path()); !ran)
            return failure("the new version does not run on this system (" + ran.error() + ")");

    // Nothing is exchanged before the new tree is on disk: a power cut after the exchange must not find it truncated.
    if (::syncfs(root) != 0)
        return failure("the new bundle could not be written to disk (" + errno_text(errno) + ")");
    fault_point();

    // The record lets the next start tell an exchange that happened from one that did not, by the new tree's
    // identity, should this process end between the exchange and the rename that follows it.
    struct stat identity {};
    if (::fstat(root, &identity) != 0)
        return failure("the new bundle folder could not be read (" + errno_text(errno) + ")");
    auto record = staging.path().filename().string() + "\n" + std::to_string(identity.st_dev) + " "
        + std::to_string(identity.st_ino) + "\n";
    if (!write_file_durably(slots.swap, record))
        return failure("the exchange could not be prepared (" + errno_text(errno) + ")");
    fault_point();

    if (auto exchanged = exchange_paths(staging.path(), bundle); !exchanged) {
        fs::remove(slots.swap, ignored);
        return failure("the new bundle could not be put in place (" + exchanged.error() + ")");
    }
    // The staging path now names the old bundle. The new one is in place whatever happens to it.
    auto old_tree = staging.release();
    fault_point();
    sync_folder(bundle.parent_path());
    fault_point();
    if (::rename(old_tree.c_str(), slots.previous.c_str()) != 0) {
        // The record stays: the next start tries the rename again.
        log::framework().warn("the old bundle could not be kept as {}: {}", slots.previous.string(), errno_text(errno));
        return {};
    }
    fault_point();
    sync_folder(bundle.parent_path());
    fs::remove(slots.swap, ignored);
    sync_folder(bundle.parent_path());
    fault_point();
    return {};
}

}

std::expected<fs::path, std::string> replaceable_bundle(BundleTarget const& target)
{
    std::error_code error;
    auto bundle = fs::canonical(target.bundle_dir, error);
    if (error || !fs::is_directory(bundle, error))
        return failure("the application bundle is not a folder");
    if (bundle == bundle.root_path())
        return failure("the application bundle cannot be the root folder");
    if (auto owned = check_bundle_folder(bundle, target.identifier, target.platform); !owned) {
        return std::unexpected(target.product + " cannot update itself where it is installed: " + owned.error()
            + ". Updates need a folder that holds " + target.product + " alone.");
    }
    return bundle;
}

// The bundle an install replaces, held locked (no start-up recovery, confirmation or install script may change its
// slots meanwhile), with its slots cleared of what an earlier install left.
struct InstallPlace {
    BundleLock lock;
    BundleSlots slots;
};

std::expected<InstallPlace, std::string> claim_install_place(BundleTarget const& target)
{
    auto bundle = replaceable_bundle(target);
    if (!bundle)
        return std::unexpected(bundle.error());
    auto lock = BundleLock::acquire(*bundle);
    if (!lock)
        return failure(lock.error());
    BundleSlots slots(*bundle);
    if (auto cleared = clear_slots(slots); !cleared)
        return std::unexpected(cleared.error());
    return InstallPlace { std::move(*lock), std::move(slots) };
}

std::expected<void, std::string> install_bundle(fs::path const& archive_path, BundleTarget const& target)
{
    auto place = claim_install_place(target);
    if (!place)
        return std::unexpected(place.error());
    auto const& slots = place->slots;
    auto const& bundle = slots.bundle;

    Fd archive_file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive_file.valid())
        return failure("the downloaded release cannot be opened (" + errno_text(errno) + ")");
    // Nothing is written before the whole archive is known to stay within the limits and its description.
    auto survey = survey_archive(archive_file.get(), target.limits);
    if (!survey)
        return failure(survey.error());
    if (auto const& described = survey->description) {
        if (described->identifier != target.identifier || described->platform != target.platform)
            return failure("the release is not a bundle of this application (it belongs to " + described->identifier
                + " for " + described->platform + ")");
        if (described->version != target.version)
            return failure("the release describes itself as version " + described->version + ", not " + target.version);
    }

    auto staging = Staging::create_beside(bundle);
    if (!staging)
        return std::unexpected(staging.error());
    Fd root(::open(staging->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid())
        return failure("the new bundle folder could not be opened (" + errno_text(errno) + ")");

    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return failure("no archive reader could be made");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (::lseek(archive_file.get(), 0, SEEK_SET) != 0)
        return failure("the downloaded release cannot be read (" + errno_text(errno) + ")");
    if (archive_read_open_fd(reader.get(), archive_file.get(), archive_block_size) != ARCHIVE_OK) {
        char const* text = archive_error_string(reader.get());
        return failure(std::string("the archive cannot be read (") + (text ? text : "unknown error") + ")");
    }
    Unpacker unpacker(Fd(::dup(root.get())), survey->description);
    if (auto unpacked = unpacker.unpack(reader.get()); !unpacked)
        return unpacked;
    fault_point();

    return put_in_place(*staging, root.get(), bundle, slots, target);
}

std::expected<void, std::string> install_bundle_tree(fs::path const& tree, BundleTarget const& target)
{
    auto place = claim_install_place(target);
    if (!place)
        return std::unexpected(place.error());
    auto const& slots = place->slots;
    auto const& bundle = slots.bundle;

    auto staging = Staging::create_beside(bundle);
    if (!staging)
        return std::unexpected(staging.error());
    if (::rename(tree.c_str(), staging->path().c_str()) != 0)
        return failure("the downloaded release cannot be opened (" + errno_text(errno) + ")");
    Fd root(::open(staging->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto installed = root.valid() ? put_in_place(*staging, root.get(), bundle, slots, target)
                                  : failure("the new bundle folder could not be opened (" + errno_text(errno) + ")");
    // A tree that was not installed stays ready, as an archive would: the restart may be asked for again.
    if (!installed && !staging->path().empty() && ::rename(staging->path().c_str(), tree.c_str()) == 0)
        staging->release();
    return installed;
}

}
