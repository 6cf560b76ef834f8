/*
 * Installs a release archive the user names, with its signature file, in place of the bundle. The
 * configured key is decoded first, both files are opened, and the signature's trusted comment must
 * name this product, this platform and a newer version before the running copy of the bundle is
 * claimed. The same check then runs again from a callback handed to install_bundle. Refusals carry
 * a FileRefusal kind and a text, and an error from install_bundle comes back as InstallFailed.
 */
#include "framework/updater/FileInstall.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/Log.h"
#include "framework/updater/install/BundleInstall.h"
#include "framework/updater/install/BundleLock.h"
#include "framework/updater/release/Minisign.h"
#include "framework/updater/release/ReleaseIdentity.h"
#include "support/FileDescriptor.h"
#include "support/SemVer.h"

namespace tovrek::framework {

namespace {

// A signature file is a few lines; anything much larger is not one.
constexpr std::size_t max_signature_size = 64 * 1024;

std::unexpected<FileRefused> refused(FileRefusal kind, std::string text)
{
    return std::unexpected(FileRefused { kind, std::move(text) });
}

// The errno travels beside the text so that read_signature can tell a missing file (ENOENT) from
// other failures and point to the --signature option.
struct OpenFailure {
    int error; // errno, or 0 for something that is not a file
    std::string text;
};

// The type is asked of the open descriptor, not of the path, so the file that was tested is the
// one read later, even if the path is renamed in between. A directory opens without error for
// reading and is turned away by the S_ISREG test.
std::expected<FileDescriptor, OpenFailure> open_regular(std::filesystem::path const& path)
{
    // Not blocking: a named pipe given by mistake must not hold the command until something writes to it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Copied at once, because building the message can itself change errno.
        int error = errno;
        return std::unexpected(OpenFailure { error, path.string() + " cannot be read (" + std::strerror(error) + ")" });
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(OpenFailure { 0, path.string() + " is not a file" });
    return fd;
}

// The signature file's text in base64, as the verification takes it.
std::expected<std::string, FileRefused> read_signature(ReleaseFile const& file)
{
    auto fd = open_regular(file.signature);
    if (!fd) {
        if (fd.error().error == ENOENT)
            return refused(FileRefusal::Unreadable, "no signature for " + file.archive.string() + ": "
                + file.signature.string() + " is missing (name the signature file with --signature)");
        return refused(FileRefusal::Unreadable, "the signature " + fd.error().text);
    }
    // One byte more than the limit, so that a file of exactly 65536 bytes is accepted while a
    // longer one fills the buffer and shows itself by its size, without being read to its end.
    std::string text(max_signature_size + 1, '\0');
    std::size_t size = 0;
    // A read may return less than was asked for, so the loop goes on until end of file or a full
    // buffer. An interrupted read is simply repeated.
    while (size < text.size()) {
        auto got = ::read(fd->get(), text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return refused(FileRefusal::Unreadable, "the signature " + file.signature.string() + " cannot be read ("
                + std::strerror(errno) + ")");
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    if (size > max_signature_size)
        return refused(FileRefusal::BadSignature, file.signature.string() + " is not a signature file");
    // Drops the zero bytes the buffer was filled with beyond what was read.
    text.resize(size);
    return signature_file_base64(text);
}

// What the verified trusted comment names, when it is a newer release archive of this product for this platform.
std::expected<ReleaseIdentity, FileRefused> release_of(UpdaterSettings const& settings, ReleaseFile const& file,
    std::string const& comment)
{
    auto named = read_release_identity(comment);
    // The file name in the comment must be the one release_archive_name builds from the other
    // three fields. The name the archive has on disk is not compared, so a renamed file still
    // installs. Requiring the version to parse here is what allows offered to be dereferenced
    // below.
    if (!named || named->product != settings.product_name || !SemVer::parse(named->version)
        || named->file_name != release_archive_name(named->product, named->version, named->platform_key))
        return refused(FileRefusal::BadSignature, file.archive.string() + " is signed, but not as a release archive of "
            + settings.product_name + " (its signature says \"" + comment + "\")");
    if (named->platform_key != settings.platform())
        return refused(FileRefusal::OtherPlatform, file.archive.string() + " is a release for " + named->platform_key
            + ", and this copy of " + settings.product_name + " runs on " + settings.platform());
    auto running = SemVer::parse(settings.current_version);
    auto offered = SemVer::parse(named->version);
    if (running && *offered == *running)
        return refused(FileRefusal::NotNewer, file.archive.string() + " holds version " + named->version
            + ", the version that runs now");
    // With 1.4.0 running, 1.4.0 is refused above, 1.3.9 here, and 1.4.1 passes. A running version
    // that does not parse cannot be compared, so it refuses every release.
    if (!running || *offered < *running)
        return refused(FileRefusal::NotNewer, file.archive.string() + " holds version " + named->version
            + ", older than the running " + settings.current_version + ": only a newer version is installed");
    return *named;
}

// Runs once on the descriptor opened by install_release_file and again on the one the install
// hands to the seal. The path in file serves only for messages; what is verified is whatever fd
// refers to.
std::expected<ReleaseIdentity, FileRefused> check_file(UpdaterSettings const& settings, MinisignKey const& key,
    ReleaseFile const& file, std::string const& signature, int fd)
{
    auto comment = key.verify_file(fd, signature);
    if (!comment) {
        log::updater().debug("{} does not verify: {}", file.archive.string(), comment.error());
        return refused(FileRefusal::BadSignature, "the signature does not match " + file.archive.string() + ": it was "
            "not signed with " + settings.product_name + "'s release key, or it was changed after signing");
    }
    // The comment is read only after the signature has verified, since the product, platform and
    // version decisions rest on it.
    return release_of(settings, file, *comment);
}

}

std::expected<std::string, FileRefused> install_release_file(UpdaterSettings const& settings, ReleaseFile const& file)
{
    auto key = MinisignKey::from_file_base64(settings.pubkey);
    if (!key)
        return refused(FileRefusal::CannotReplace, "this build has no key to check updates with (" + key.error() + ")");
    auto archive = open_regular(file.archive);
    if (!archive)
        return refused(FileRefusal::Unreadable, archive.error().text);
    auto signature = read_signature(file);
    if (!signature)
        return std::unexpected(signature.error());
    auto release = check_file(settings, *key, file, *signature, archive->get());
    if (!release)
        return std::unexpected(release.error());

    BundleTarget target { settings.bundle_dir, settings.product_name, settings.identifier, settings.platform(),
        release->version, settings.unpack_limits };
    // The target carries the version from the signed comment, so this can only follow the check of
    // the archive.
    auto bundle = replaceable_bundle(target);
    if (!bundle)
        return refused(FileRefusal::CannotReplace, bundle.error());
    // Only the process that runs the bundle writes beside it; this one becomes it unless another already is.
    {
        // The lock lives only to the end of this block and covers the claim of the running copy.
        // It is gone before install_bundle is called.
        auto lock = BundleLock::acquire(*bundle);
        if (!lock)
            return refused(FileRefusal::CannotReplace, lock.error());
        if (claim_running_copy(*lock, *bundle) == RunningCopy::Another)
            return refused(FileRefusal::CannotReplace, "another copy of " + settings.product_name + " runs from "
                + bundle->string() + ": quit it, then install the update again");
    }

    // The install checks the file again over the descriptor it unpacks: what lies at the path now may not be what
    // was checked above.
    ReleaseSeal seal;
    // Captures the key, signature and release by reference, so the seal must not be used after
    // this function returns.
    seal.archive = [&](int fd) -> std::expected<void, std::string> {
        auto again = check_file(settings, *key, file, *signature, fd);
        if (!again)
            return std::unexpected(again.error().text);
        // A different archive put at the path can pass check_file too, if it is properly signed
        // and newer. Had 1.5.0 been checked and 1.6.0 taken its place, the target and the returned
        // version would still say 1.5.0, so the install is refused.
        if (again->version != release->version)
            return std::unexpected(file.archive.string() + " changed while it was installed");
        return {};
    };
    if (auto installed = install_bundle(file.archive, target, seal); !installed)
        return refused(FileRefusal::InstallFailed, installed.error());
    return release->version;
}

}
