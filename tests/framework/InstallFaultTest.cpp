#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

#include "BundleTree.h"
#include "Command.h"
#include "MinisignTool.h"
#include "ScratchDir.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;

namespace {

// Every entry of a tree with its kind, mode and content (or link target): two trees are the same version only when
// these agree entry for entry.
std::map<std::string, std::string> hashes(fs::path const& root)
{
    std::map<std::string, std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        auto name = fs::relative(entry.path(), root).string();
        auto mode = std::to_string(info.st_mode & 07777);
        if (entry.is_symlink())
            entries[name] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "folder " + mode;
        else
            entries[name] = "file " + mode + " " + std::to_string(std::hash<std::string>()(fixtures::read_text(entry.path())));
    }
    return entries;
}

void make_release_tree(fs::path const& tree, std::string const& version, int files)
{
    fixtures::write_tree_file(tree / "bin/tovrek", fixtures::version_shell(version), 0755);
    for (int i = 0; i < files; ++i) {
        auto folder = tree / "lib/tovrek/resources/app" / ("part" + std::to_string(i % 4));
        fixtures::write_tree_file(folder / ("file" + std::to_string(i) + ".js"),
            "// " + version + " " + std::string(static_cast<std::size_t>(2000 + i * 97), static_cast<char>('a' + i % 26)));
    }
    fs::create_symlink("part0", tree / "lib/tovrek/resources/app/current");
    fixtures::describe_bundle(tree, version);
}

// Runs the driver; the wait status.
int drive(std::vector<std::string> arguments, std::map<std::string, std::string> const& environment = {})
{
    arguments.insert(arguments.begin(), TOVREK_FAULT_DRIVER);
    for (auto const& [name, value] : environment)
        ::setenv(name.c_str(), value.c_str(), 1);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    for (auto const& [name, value] : environment)
        ::unsetenv(name.c_str());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}

// The installing process is killed at every fault point in turn: while it unpacks, after the flush, around the
// exchange and its record, while the previous tree is removed once confirmed. After each kill the start-up
// recovery runs, as it does first at every start; the bundle is then wholly the old or wholly the new release,
// it starts (its shell answers as that version), and nothing but the bundle and the kept previous tree is left.
TEST(InstallFault, EveryKillLeavesAWholeBundleThatStarts)
{
    fixtures::ScratchDir scratch("tovrek-install-fault");
    auto old_tree = scratch / "old/Tovrek";
    make_release_tree(old_tree, "2.6.0", 24);
    auto stage = scratch / "stage";
    make_release_tree(stage / "Tovrek", "2.7.0", 40);
    auto archive = scratch / "release.tar.gz";
    ASSERT_EQ(fixtures::run_command({ "tar", "-C", stage.string(), "-czf", archive.string(), "Tovrek" }), 0);
    auto old_hashes = hashes(old_tree);
    auto new_hashes = hashes(stage / "Tovrek");

    auto app = scratch / "app";
    auto bundle = app / "Tovrek";
    auto count_file = (scratch / "count").string();
    auto fresh = [&] {
        fs::remove_all(app);
        fs::create_directories(app);
        fs::copy(old_tree, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    // The whole road once without a kill: install, the new version's first start, its confirmation.
    auto points = [&](std::vector<std::string> const& arguments) {
        EXPECT_EQ(drive(arguments, { { "TOVREK_FAULT_COUNT_FILE", count_file } }), 0);
        auto counted = std::stoi(fixtures::read_text(count_file));
        fs::remove(count_file);
        return counted;
    };
    fresh();
    int install_points = points({ "install", archive.string(), bundle.string(), "2.7.0" });
    ASSERT_EQ(drive({ "start", bundle.string() }), 0);
    int confirm_points = points({ "confirm", bundle.string() });
    ASSERT_EQ(hashes(bundle), new_hashes);
    ASSERT_GE(install_points + confirm_points, 50);

    int runs = 0;
    for (int phase = 0; phase < 2; ++phase) {
        int count = phase == 0 ? install_points : confirm_points;
        for (int kill_at = 1; kill_at <= count; ++kill_at) {
            SCOPED_TRACE((phase == 0 ? "install, point " : "confirmation, point ") + std::to_string(kill_at));
            fresh();
            if (phase == 1) {
                ASSERT_EQ(drive({ "install", archive.string(), bundle.string(), "2.7.0" }), 0);
                ASSERT_EQ(drive({ "start", bundle.string() }), 0);
            }
            auto arguments = phase == 0 ? std::vector<std::string> { "install", archive.string(), bundle.string(), "2.7.0" }
                                        : std::vector<std::string> { "confirm", bundle.string() };
            int status = drive(arguments, { { "TOVREK_FAULT_KILL_AT", std::to_string(kill_at) } });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at this point";
            ++runs;

            ASSERT_EQ(drive({ "start", bundle.string() }), 0) << "the start after the kill";
            auto now = hashes(bundle);
            bool is_old = now == old_hashes;
            bool is_new = now == new_hashes;
            ASSERT_TRUE(is_old || is_new) << "the bundle is neither release";
            std::string expected = "Tovrek " + std::string(is_old ? "2.6.0" : "2.7.0") + "\n";
            auto version = scratch / "version";
            ASSERT_EQ(std::system(((bundle / "bin/tovrek").string() + " --version > " + version.string()).c_str()), 0);
            EXPECT_EQ(fixtures::read_text(version), expected);
            // Only the bundle, and the previous tree while a new version awaits its confirmation.
            for (auto const& name : names_in(app))
                EXPECT_TRUE(name == "Tovrek" || name == ".Tovrek.previous" || name == ".Tovrek.started") << name;
            if (is_new && phase == 0) {
                EXPECT_EQ(hashes(app / ".Tovrek.previous"), old_hashes) << "the old version is kept for a rollback";
            }
        }
    }
    EXPECT_GE(runs, 50);
}
