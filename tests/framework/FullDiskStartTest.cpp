#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include <sodium.h>

#include "BundleTree.h"
#include "Command.h"
#include "MinisignTool.h"
#include "RerunInNamespaces.h"
#include "ScratchDir.h"
#include "framework/updater/release/BuildTarget.h"
#include "framework/updater/install/BundleInstall.h"
#include "framework/updater/install/BundleRecovery.h"
#include "framework/updater/install/DeltaPatch.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using tovrek::framework::Recovery;

namespace {

// Writes until the file system has no room left.
void fill(fs::path const& file)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) { }
    int error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC);
}

}

// A version on probation whose next start cannot be counted, because its folder's file system is full, is not kept
// uncounted: that start puts the previous version back. On a small file system of its own (a mount namespace).
TEST(FullDiskStart, AStartThatCannotBeCountedRollsBack)
{
    if (!fixtures::in_namespaces()) {
        auto passed = fixtures::rerun_in_mount_namespace();
        if (!passed)
            GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_TRUE(*passed) << "in a mount namespace";
        return;
    }
    fixtures::ScratchDir scratch("tovrek-full-disk");
    auto stage = scratch / "stage";
    fixtures::write_tree_file(stage / "Tovrek/bin/tovrek", fixtures::version_shell("2.7.0"), 0755);
    fixtures::describe_bundle(stage / "Tovrek", "2.7.0");
    auto archive = scratch / "release.tar.gz";
    ASSERT_EQ(fixtures::run_command({ "tar", "-C", stage.string(), "-czf", archive.string(), "Tovrek" }), 0);

    auto app = scratch / "app";
    fs::create_directories(app);
    ASSERT_EQ(::mount("tovrek-test", app.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    auto bundle = app / "Tovrek";
    fixtures::write_tree_file(bundle / "bin/tovrek", fixtures::version_shell("2.6.0"), 0755);
    fixtures::describe_bundle(bundle, "2.6.0");
    tovrek::framework::BundleTarget target { bundle, "Tovrek", fixtures::bundle_identifier,
        "linux-" + std::string(tovrek::framework::build_arch()), "2.7.0" };
    // The start count is what this is about; the updater's tests check what vouches for a release.
    tovrek::framework::ReleaseSeal const unchecked { [](int) -> std::expected<void, std::string> { return {}; }, {} };
    auto installed = tovrek::framework::install_bundle(archive, target, unchecked);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(tovrek::framework::recover_bundle(bundle), Recovery::OnProbation);
    ASSERT_EQ(fixtures::read_text(app / ".Tovrek.started"), "starts 1\n");

    fill(app / "filler");
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle), Recovery::RolledBack);
    EXPECT_EQ(fixtures::read_text(bundle / "bin/tovrek"), fixtures::version_shell("2.6.0"));
    EXPECT_FALSE(fs::exists(app / ".Tovrek.previous"));
    EXPECT_FALSE(fs::exists(app / ".Tovrek.started"));

    fs::remove(app / "filler");
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle), Recovery::Nothing) << "the next start runs the old version as it is";
    ::umount2(app.c_str(), MNT_DETACH);
}

// A file made from a delta on a file system that is full fails with a reason and leaves the process alive: the new
// file is written through a mapping, which would end the process where the disk has no block for a page.
TEST(FullDiskStart, ADeltaThatMeetsAFullDiskFailsAndTheProcessLivesOn)
{
    if (!fixtures::in_namespaces()) {
        auto passed = fixtures::rerun_in_mount_namespace();
        if (!passed)
            GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_TRUE(*passed) << "in a mount namespace";
        return;
    }
    fixtures::ScratchDir scratch("tovrek-full-disk-delta");
    std::string source_text(512 * 1024, '\0');
    randombytes_buf(source_text.data(), source_text.size());
    auto target_text = source_text;
    target_text.replace(1000, 5, "later");
    auto source = scratch / "source";
    auto target = scratch / "target";
    fixtures::write_tree_file(source, source_text, 0644);
    fixtures::write_tree_file(target, target_text, 0644);
    auto delta = scratch / "delta";
    ASSERT_EQ(fixtures::run_command({ "zstd", "-q", "-f", "--patch-from=" + source.string(), target.string(), "-o",
                  delta.string() }),
        0);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(target_text.data()), target_text.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    tovrek::framework::IndexEntry entry;
    entry.path = "lib/tovrek/resources/node";
    entry.mode = 0755;
    entry.size = target_text.size();
    entry.sha256 = hex;

    auto small = scratch / "small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tovrek-test", small.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    auto made = tovrek::framework::apply_delta(source, delta, small / "made", entry, 1u << 30);
    ASSERT_FALSE(made) << "a 512 KiB file was made on a 256 KiB file system";
    EXPECT_NE(made.error().find("could not be made"), std::string::npos) << made.error();

    // With room, the same delta makes the file.
    auto roomy = scratch / "made";
    auto again = tovrek::framework::apply_delta(source, delta, roomy, entry, 1u << 30);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(fixtures::read_text(roomy), target_text);
}
