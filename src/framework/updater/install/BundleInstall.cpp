#include "framework/updater/install/BundleInstall.h"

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

#include "framework/Log.h"
#include "framework/updater/install/ArchiveSurvey.h"
#include "framework/updater/release/BundleDescription.h"
#include "framework/updater/install/BundleLock.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/install/FaultPoint.h"
#include "framework/updater/install/PathExchange.h"
#include "framework/updater/install/Preflight.h"
#include "framework/updater/install/Unpacker.h"
#include "support/FileDescriptor.h"

namespace tovrek::framework {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> failure(std::string detail)
{
    return std::unexpected("The update could not be installed: " + std::move(detail) + ".");
}

std::string errno_text(int error)
{
    return std::system_category().message(error);
}

// The folder an install unpacks into, removed again unless the install takes it over.
class Staging {
public:
    static std::expected<Staging, std::string> create_beside(BundleSlots const& slots)
    {
        auto pattern = (slots.bundle.parent_path() / (slots.staging_prefix + "XXXXXX")).string();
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
    // One writer beside a bundle: the process that runs it.
    if (claim_running_copy(*lock, *bundle) == RunningCopy::Another)
        return failure("another process runs this bundle, and only that one may update it");
    BundleSlots slots(*bundle);
    if (auto cleared = clear_slots(slots); !cleared)
        return std::unexpected(cleared.error());
    return InstallPlace { std::move(*lock), std::move(slots) };
}

std::expected<void, std::string> install_bundle(fs::path const& archive_path, BundleTarget const& target,
    ReleaseSeal const& seal)
{
    if (!seal.archive)
        return failure("nothing vouches for the release");
    auto place = claim_install_place(target);
    if (!place)
        return std::unexpected(place.error());
    auto const& slots = place->slots;
    auto const& bundle = slots.bundle;

    FileDescriptor archive_file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive_file)
        return failure("the downloaded release cannot be opened (" + errno_text(errno) + ")");
    // Checked over the very descriptor that is unpacked below: bytes put in the file's place after the download
    // verified, or at any moment after this check, are never what gets installed.
    if (auto sealed = seal.archive(archive_file.get()); !sealed) {
        log::framework().warn("the waiting release was refused just before its install: {}", sealed.error());
        return failure(sealed.error());
    }
    if (::lseek(archive_file.get(), 0, SEEK_SET) != 0)
        return failure("the downloaded release cannot be read (" + errno_text(errno) + ")");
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

    auto staging = Staging::create_beside(slots);
    if (!staging)
        return std::unexpected(staging.error());
    FileDescriptor root(::open(staging->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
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
    if (auto unpacked = unpack_archive(reader.get(), root.get(), survey->description); !unpacked)
        return failure(unpacked.error());
    fault_point();

    return put_in_place(*staging, root.get(), bundle, slots, target);
}

std::expected<void, std::string> install_bundle_tree(fs::path const& tree, BundleTarget const& target,
    ReleaseSeal const& seal)
{
    if (!seal.tree)
        return failure("nothing vouches for the release");
    auto place = claim_install_place(target);
    if (!place)
        return std::unexpected(place.error());
    auto const& slots = place->slots;
    auto const& bundle = slots.bundle;

    auto staging = Staging::create_beside(slots);
    if (!staging)
        return std::unexpected(staging.error());
    if (::rename(tree.c_str(), staging->path().c_str()) != 0)
        return failure("the downloaded release cannot be opened (" + errno_text(errno) + ")");
    FileDescriptor root(::open(staging->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::expected<void, std::string> installed;
    if (!root) {
        installed = failure("the new bundle folder could not be opened (" + errno_text(errno) + ")");
    } else if (auto sealed = seal.tree(staging->path()); !sealed) {
        // Under the lock, under a name no one else knows: what is checked here is what gets exchanged.
        log::framework().warn("the waiting release was refused just before its install: {}", sealed.error());
        installed = failure(sealed.error());
    } else {
        installed = put_in_place(*staging, root.get(), bundle, slots, target);
    }
    // A tree that was not installed stays ready, as an archive would: the restart may be asked for again.
    if (!installed && !staging->path().empty() && ::rename(staging->path().c_str(), tree.c_str()) == 0)
        staging->release();
    return installed;
}

}
