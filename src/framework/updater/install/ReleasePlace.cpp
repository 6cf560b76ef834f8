/*
 * Names a release's folder beside the bundle and hands out the exclusive flock that guards it.
 * PlaceLock::take and try_take both open the folder through open_place and lock that descriptor,
 * so the lock lasts as long as the PlaceLock that owns it. release_places finds the folders again
 * by the prefix the constructor built them with, and discard_places removes those its caller
 * picks, taking each one's lock first.
 */
#include "framework/updater/install/ReleasePlace.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/updater/install/FaultPoint.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

std::string place_prefix(BundleSlots const& slots)
{
    return slots.name_prefix + ".release-";
}

// Looks at the name itself without following it, so a dangling link counts as present; a failed
// lookup counts as absent.
bool present(fs::path const& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// An empty file counts as missing, and so does a link, since lstat does not follow it.
bool regular_file(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// Returns 0 once locked, otherwise the errno. A signal can end a waiting flock with EINTR, which
// only means asking again.
int lock_waiting(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

FileDescriptor open_place(fs::path const& folder)
{
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd && (::fstat(fd.get(), &info) != 0 || info.st_uid != ::getuid()))
        return FileDescriptor();
    return fd;
}

}

// folder is built from the member version, so version has to stay declared before it in the class.
ReleasePlace::ReleasePlace(BundleSlots const& slots, std::string version_text)
    : version(std::move(version_text))
    , folder(slots.bundle.parent_path() / (place_prefix(slots) + version))
    , download(folder / "download")
    , download_record(folder / "download.record")
    , ready(folder / "ready")
    , ready_record(folder / "ready.record")
    , objects(folder / "objects")
    , assembling(folder / "assembling")
    , assembled(folder / "assembled")
    , index(folder / "index.json")
{
}

// Without a slash or a leading dot the text stays one plain name component: 2.7.0+b1 passes, ../x
// does not.
bool valid_place_version(std::string const& version)
{
    return !version.empty() && version.size() <= 128
        && version.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") == version.npos
        && version.front() != '.';
}

std::expected<PlaceLock, std::string> PlaceLock::take(ReleasePlace const& place, Make make)
{
    if (!valid_place_version(place.version))
        return std::unexpected("the version " + place.version + " cannot name a folder");
    if (make == Make::Yes) {
        if (::mkdir(place.folder.c_str(), 0700) == 0) {
            fault_point();
            sync_folder(place.folder.parent_path());
        } else if (errno != EEXIST) {
            return std::unexpected("no folder could be made beside the bundle (" + std::system_category().message(errno) + ")");
        }
    }
    auto fd = open_place(place.folder);
    if (!fd)
        return std::unexpected("the release's folder beside the bundle cannot be opened (" + std::system_category().message(errno) + ")");
    if (int error = lock_waiting(fd.get(), LOCK_EX))
        return std::unexpected("the release's folder beside the bundle cannot be locked (" + std::system_category().message(error) + ")");
    // Removed while this process waited: whoever removed it held the lock, and the name may be made anew.
    struct stat held {}, now {};
    // The flock belongs to the opened folder, not to its name. If inode 41 was removed during the
    // wait and the name now leads to inode 57, a lock on 41 keeps nobody out of 57. Make::Yes
    // therefore starts over with the new folder, and Make::No reports it gone.
    if (::fstat(fd.get(), &held) != 0 || ::lstat(place.folder.c_str(), &now) != 0 || held.st_ino != now.st_ino
        || held.st_dev != now.st_dev)
        return make == Make::Yes ? take(place, make) : std::unexpected(std::string("the release's folder is gone"));
    return PlaceLock(std::move(fd));
}

// Returns at once: a folder that is absent, owned by another user or already locked gives nullopt
// alike.
std::optional<PlaceLock> PlaceLock::try_take(ReleasePlace const& place)
{
    auto fd = open_place(place.folder);
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    return PlaceLock(std::move(fd));
}

std::vector<ReleasePlace> release_places(BundleSlots const& slots)
{
    std::vector<ReleasePlace> places;
    auto prefix = place_prefix(slots);
    std::error_code error;
    // If the parent folder cannot be opened, the iterator starts at its end and the list is empty.
    for (auto const& entry : fs::directory_iterator(slots.bundle.parent_path(), error)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix) && valid_place_version(name.substr(prefix.size())))
            places.emplace_back(slots, name.substr(prefix.size()));
    }
    return places;
}

bool holds_waiting_release(ReleasePlace const& place)
{
    return (regular_file(place.ready) && regular_file(place.ready_record))
        || (present(place.assembled) && regular_file(place.index));
}

std::optional<std::chrono::system_clock::time_point> last_change(ReleasePlace const& place)
{
    std::error_code error;
    auto newest = fs::last_write_time(place.folder, error);
    if (error)
        return std::nullopt;
    // Looks at the place's direct entries only; one whose time cannot be read is skipped.
    for (auto const& entry : fs::directory_iterator(place.folder, error))
        if (auto time = fs::last_write_time(entry.path(), error); !error && time > newest)
            newest = time;
    return std::chrono::file_clock::to_sys(newest);
}

void discard_places(BundleSlots const& slots, std::function<bool(ReleasePlace const&)> const& pick)
{
    for (auto const& place : release_places(slots)) {
        if (!pick(place))
            continue;
        // Does not wait, so one busy place cannot hold up the others. The lock is held until the
        // end of this round, across the removal.
        auto lock = PlaceLock::try_take(place);
        if (lock)
            discard_tree(slots, place.folder);
    }
}

}
