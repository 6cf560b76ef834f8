/*
 * Names what is kept beside a bundle and removes trees there. The names derive from the bundle's
 * folder name and lie in its parent folder, so moving a tree between them is a plain rename.
 * discard_tree first renames a tree out of its slot and then passes it to remove_tree, which
 * empties it through remove_children. An entry that cannot be removed does not stop the rest, and
 * the first error noted is the one returned.
 */
#include "framework/updater/install/BundleSlots.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/updater/install/FaultPoint.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

// Text without a newline is returned whole.
std::string first_line(std::string const& text)
{
    return text.substr(0, text.find('\n'));
}

// Removes everything inside the open folder.
int remove_children(int folder)
{
    // closedir closes the descriptor given to fdopendir, so the listing gets a copy and the
    // caller's descriptor stays open for the calls below.
    int copy = ::dup(folder);
    if (copy < 0)
        return errno;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        int error = errno;
        ::close(copy);
        return error;
    }
    int result = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Links are not followed: a link to a folder is removed as a link and its target is left
        // alone.
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Entries can be removed only from a folder its owner may write to and search, so the mode
        // is widened before descending.
        if (S_ISDIR(info.st_mode)) {
            ::fchmodat(folder, entry->d_name, 0700, 0);
            int child = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                if (int error = remove_children(child); error && !result)
                    result = error;
                ::close(child);
            }
            // Tried even when the folder could not be opened, as an empty one can still go. The
            // first error is kept: if a child fails with EACCES, the ENOTEMPTY that follows here
            // does not replace it.
            if (::unlinkat(folder, entry->d_name, AT_REMOVEDIR) != 0 && !result)
                result = errno;
        } else if (::unlinkat(folder, entry->d_name, 0) != 0 && !result) {
            result = errno;
        }
        fault_point();
    }
    ::closedir(listing);
    return result;
}

}

// For "/opt/app" the slots are "/opt/.app.previous", "/opt/.app.started" and so on, and staging
// folders begin with ".app.update-". The path must not end in a slash, since its last component
// would then be empty.
BundleSlots::BundleSlots(fs::path bundle_path)
    : bundle(std::move(bundle_path))
{
    auto parent = bundle.parent_path();
    // Appended rather than prefixed: g++ 12 at -O3 warns (-Wrestrict) about the prefix's memcpy, wrongly.
    std::string name = ".";
    name += bundle.filename().string();
    name_prefix = name;
    previous = parent / (name + ".previous");
    started = parent / (name + ".started");
    swap = parent / (name + ".swap");
    rejected = parent / (name + ".rejected");
    staging_prefix = name + ".update-";
    discard_prefix = name + ".discard-";
}

// The executable is expected one folder below the bundle: "/opt/app/bin/shell" gives "/opt/app".
std::optional<fs::path> running_bundle()
{
    std::error_code error;
    auto executable = fs::canonical("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return executable.parent_path().parent_path();
}

// A root that does not exist counts as removed, so a repeated call succeeds. A root that is a link
// is itself unlinked.
std::error_code remove_tree(fs::path const& root)
{
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0)
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::system_category());
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(root.c_str()) != 0)
            return std::error_code(errno, std::system_category());
        return {};
    }
    ::chmod(root.c_str(), 0700);
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return std::error_code(errno, std::system_category());
    int error = remove_children(folder);
    ::close(folder);
    if (::rmdir(root.c_str()) != 0 && !error)
        error = errno;
    return error ? std::error_code(error, std::system_category()) : std::error_code();
}

// The rename frees the slot in one step, so a crash during the deletion leaves a folder with the
// discard prefix, which remove_leftovers clears, and not half a tree under the slot's name. The
// tree must be a folder, because a file cannot be renamed onto a folder.
std::error_code discard_tree(BundleSlots const& slots, fs::path const& tree)
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(tree, error)))
        return {};
    // mkdtemp replaces the six X characters in this string, which afterwards holds the real name.
    auto pattern = (slots.bundle.parent_path() / (slots.discard_prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::error_code(errno, std::system_category());
    // Renaming onto the empty folder just made is one step; the name was only reserved.
    if (::rename(tree.c_str(), pattern.c_str()) != 0) {
        // Saved first, because rmdir may overwrite errno.
        int failure = errno;
        ::rmdir(pattern.c_str());
        return std::error_code(failure, std::system_category());
    }
    fault_point();
    sync_folder(slots.bundle.parent_path());
    return remove_tree(pattern);
}

// Reads back what roll_back writes: "1.5.0" and a newline give "1.5.0". An empty first line counts
// as no rejected version.
std::optional<std::string> rejected_version(fs::path const& bundle)
{
    BundleSlots slots(bundle);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(slots.rejected, error)))
        return std::nullopt;
    auto version = first_line(read_small_file(slots.rejected));
    if (version.empty())
        return std::nullopt;
    return version;
}

}
