#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "BundleTree.h"
#include "Command.h"
#include "MinisignTool.h"
#include "RerunInNamespaces.h"
#include "ScratchDir.h"
#include "framework/updater/release/BuildTarget.h"
#include "framework/updater/install/BundleInstall.h"
#include "framework/updater/install/BundleRecovery.h"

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
        auto passed = fixtures::rerun_in_namespaces(::geteuid() == 0 ? std::vector<std::string> { "--mount" }
                                                                     : std::vector<std::string> { "--user", "--map-root-user", "--mount" });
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
