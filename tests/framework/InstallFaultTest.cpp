#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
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
        auto name = entry.path().lexically_relative(root).string(); // fs::relative would follow the links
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

std::set<std::string> names_inside(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The three states a start may leave, and nothing in between.
enum class Legal { OldTree, NewOnProbation, NewConfirmed };

std::string legal_name(Legal state)
{
    switch (state) {
    case Legal::OldTree:
        return "old tree";
    case Legal::NewOnProbation:
        return "new tree on probation";
    case Legal::NewConfirmed:
        return "new tree confirmed";
    }
    return "";
}

// One way through the update, cut at every fault point of its last step: the steps before it run whole (or are cut
// at a given point themselves, to start from a state only a crash leaves).
struct Road {
    std::string name;
    std::vector<std::pair<std::vector<std::string>, int>> before; // arguments, and the point to cut it at (0: none)
    std::vector<std::string> cut;
};

}

// Every process that changes the slots is killed at every fault point in turn: the install (unpacking, flush,
// exchange and its record), the new version's first start, its confirmation, a start that finishes a confirmation
// cut short, a rollback after a failed start (at the next start, or at once by the start that failed) or after its
// starts are used up, and a start that finishes a rollback cut short. After each kill the start-up recovery runs again, as it does first at every start, and the bundle must
// then be in exactly one legal state, told by file hashes and by the entries beside the bundle: the old tree with
// no probation files, the new tree with the old one kept and its probation record, or the new tree confirmed. The
// bundle's shell answers as that version. The distinct states reached are counted as well as the kill points.
// Over a thousand processes: like every "...Slow" suite, it runs in the normal build only.
TEST(InstallFaultSlow, EveryKillLeavesOneLegalStateAfterTheNextStart)
{
    fixtures::ScratchDir scratch("tovrek-install-fault", fixtures::ScratchDir::memory_backed());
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
    std::vector<std::string> const install { "install", archive.string(), bundle.string(), "2.7.0" };
    std::vector<std::string> const start { "start", bundle.string() };
    std::vector<std::string> const confirm { "confirm", bundle.string() };
    std::vector<std::string> const fail { "fail", bundle.string(), "the engine exited with status 3" };
    std::vector<std::string> const fail_now { "fail-now", bundle.string(), "the engine exited with status 3" };
    std::vector<Road> const roads {
        { "install", {}, install },
        { "first start", { { install, 0 } }, start },
        { "confirmation", { { install, 0 }, { start, 0 } }, confirm },
        { "start after a confirmation cut short", { { install, 0 }, { start, 0 }, { confirm, 1 } }, start },
        { "rollback after a failed start", { { install, 0 }, { start, 0 }, { fail, 0 } }, start },
        { "rollback at once by the start that failed", { { install, 0 }, { start, 0 } }, fail_now },
        { "rollback after three starts", { { install, 0 }, { start, 0 }, { start, 0 }, { start, 0 } }, start },
        { "start after a rollback cut short before its exchange", { { install, 0 }, { start, 0 }, { fail, 0 }, { start, 2 } }, start },
        { "start after a rollback cut short after its exchange", { { install, 0 }, { start, 0 }, { fail, 0 }, { start, 3 } }, start },
    };

    auto legal_state = [&]() -> std::optional<Legal> {
        auto now = hashes(bundle);
        auto beside = names_inside(app);
        bool previous = beside.contains(".Tovrek.previous");
        bool started = beside.contains(".Tovrek.started");
        for (auto const& name : beside)
            if (name != "Tovrek" && name != ".Tovrek.previous" && name != ".Tovrek.started" && name != ".Tovrek.rejected"
                && name != ".Tovrek.undone")
                return std::nullopt;
        if (now == old_hashes && !previous && !started)
            return Legal::OldTree;
        if (now == new_hashes && !previous && !started && !beside.contains(".Tovrek.rejected"))
            return Legal::NewConfirmed;
        if (now == new_hashes && previous && started && hashes(app / ".Tovrek.previous") == old_hashes
            && fixtures::read_text(app / ".Tovrek.started").starts_with("starts "))
            return Legal::NewOnProbation;
        return std::nullopt;
    };

    // A fresh old bundle taken along the road's first steps; false when one of them did not end as it should. They
    // run again for every kill: a copy would not do, as the probation record names its tree by inode.
    auto prepare = [&](Road const& road) {
        fresh();
        for (auto const& [arguments, cut_at] : road.before) {
            std::map<std::string, std::string> environment;
            if (cut_at)
                environment["TOVREK_FAULT_KILL_AT"] = std::to_string(cut_at);
            if (drive(arguments, environment) != (cut_at ? SIGKILL : 0))
                return false;
        }
        return true;
    };

    int kills = 0;
    std::map<std::string, Legal> states; // what identifies a state (its kind, the entries beside, the record) → kind
    for (auto const& road : roads) {
        // The road once without a kill, to count the points of its last step.
        ASSERT_TRUE(prepare(road)) << road.name;
        int status = drive(road.cut, { { "TOVREK_FAULT_COUNT_FILE", count_file } });
        ASSERT_TRUE(WIFEXITED(status)) << road.name;
        int points = std::stoi(fixtures::read_text(count_file));
        fs::remove(count_file);
        ASSERT_GE(points, 1) << road.name;

        for (int kill_at = 1; kill_at <= points; ++kill_at) {
            SCOPED_TRACE(road.name + ", point " + std::to_string(kill_at));
            ASSERT_TRUE(prepare(road));
            status = drive(road.cut, { { "TOVREK_FAULT_KILL_AT", std::to_string(kill_at) } });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at this point";
            ++kills;

            status = drive(start);
            ASSERT_TRUE(WIFEXITED(status)) << "the start after the kill";
            auto state = legal_state();
            ASSERT_TRUE(state) << "not a legal state; beside the bundle: " << ::testing::PrintToString(names_inside(app));
            std::string expected = "Tovrek " + std::string(*state == Legal::OldTree ? "2.6.0" : "2.7.0") + "\n";
            auto version = scratch / "version";
            ASSERT_EQ(std::system(((bundle / "bin/tovrek").string() + " --version > " + version.string()).c_str()), 0);
            EXPECT_EQ(fixtures::read_text(version), expected);

            auto key = legal_name(*state) + ":";
            for (auto const& name : names_inside(app))
                key += " " + name;
            if (fs::exists(app / ".Tovrek.started")) {
                auto record = fixtures::read_text(app / ".Tovrek.started");
                std::replace(record.begin(), record.end(), '\n', ' ');
                key += " [" + record + "]";
            }
            states.emplace(key, *state);
        }
    }
    std::string reached;
    std::set<Legal> kinds;
    for (auto const& [key, kind] : states) {
        reached += "  " + key + "\n";
        kinds.insert(kind);
    }
    std::printf("%d kills reached %zu distinct states:\n%s", kills, states.size(), reached.c_str());
    ::testing::Test::RecordProperty("kills", kills);
    ::testing::Test::RecordProperty("distinct_states", static_cast<int>(states.size()));
    EXPECT_GE(kills, 80);
    EXPECT_EQ(kinds.size(), 3u) << "every legal kind is reached by some kill:\n" << reached;
}

// The release's own place beside the bundle: the verified download kept there as the waiting release (the place
// made, the record and the archive renamed), then the restart's install from it and the place's removal. Each step
// is killed at every fault point and followed by a start. What may remain: the old tree with no release waiting
// (nothing named "ready" in the place), the old tree with the release waiting whole (the archive's exact bytes and
// its record, nothing else), or the new tree on probation with its place gone. A half-kept release is never taken
// for a waiting one, and an installed one leaves no copy of itself behind.
TEST(InstallFault, EveryKillAroundAWaitingReleaseLeavesOneLegalStateAfterTheNextStart)
{
    fixtures::ScratchDir scratch("tovrek-place-fault", fixtures::ScratchDir::memory_backed());
    auto old_tree = scratch / "old/Tovrek";
    make_release_tree(old_tree, "2.6.0", 4);
    auto stage = scratch / "stage";
    make_release_tree(stage / "Tovrek", "2.7.0", 6);
    auto archive = scratch / "release.tar.gz";
    ASSERT_EQ(fixtures::run_command({ "tar", "-C", stage.string(), "-czf", archive.string(), "Tovrek" }), 0);
    auto old_hashes = hashes(old_tree);
    auto new_hashes = hashes(stage / "Tovrek");

    auto app = scratch / "app";
    auto bundle = app / "Tovrek";
    auto place = app / ".Tovrek.release-2.7.0";
    auto count_file = (scratch / "count").string();
    std::string const url = "https://updates.example/releases/Tovrek-2.7.0-linux-x86_64.tar.gz";
    std::vector<std::string> const wait { "wait", archive.string(), bundle.string(), "2.7.0", url };
    std::vector<std::string> const install { "install-waiting", bundle.string(), "2.7.0", url };
    std::vector<std::string> const start { "start", bundle.string() };
    struct PlaceRoad {
        std::string name;
        std::vector<std::vector<std::string>> before;
        std::vector<std::string> cut;
    };
    std::vector<PlaceRoad> const roads {
        { "keeping the download as the waiting release", {}, wait },
        { "installing the waiting release", { wait }, install },
    };

    enum class State { OldNothingWaiting, OldReleaseWaiting, NewOnProbation };
    auto state_now = [&]() -> std::optional<State> {
        auto beside = names_inside(app);
        for (auto const& name : beside)
            if (name != "Tovrek" && name != ".Tovrek.previous" && name != ".Tovrek.started" && name != place.filename())
                return std::nullopt;
        auto in_place = fs::is_directory(place) ? names_inside(place) : std::set<std::string> {};
        auto now = hashes(bundle);
        if (now == old_hashes && !beside.contains(".Tovrek.previous") && !beside.contains(".Tovrek.started")) {
            if (!in_place.contains("ready"))
                return State::OldNothingWaiting;
            if (in_place == std::set<std::string> { "ready", "ready.record" }
                && fixtures::read_text(place / "ready") == fixtures::read_text(archive))
                return State::OldReleaseWaiting;
            return std::nullopt;
        }
        if (now == new_hashes && !fs::exists(place) && hashes(app / ".Tovrek.previous") == old_hashes
            && fixtures::read_text(app / ".Tovrek.started").starts_with("starts "))
            return State::NewOnProbation;
        return std::nullopt;
    };
    auto prepare = [&](PlaceRoad const& road) {
        fs::remove_all(app);
        fs::create_directories(app);
        fs::copy(old_tree, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (auto const& arguments : road.before)
            if (drive(arguments) != 0)
                return false;
        return true;
    };

    std::set<State> reached;
    for (auto const& road : roads) {
        ASSERT_TRUE(prepare(road)) << road.name;
        int status = drive(road.cut, { { "TOVREK_FAULT_COUNT_FILE", count_file } });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << road.name;
        int points = std::stoi(fixtures::read_text(count_file));
        fs::remove(count_file);
        ASSERT_GE(points, 2) << road.name;

        for (int kill_at = 1; kill_at <= points; ++kill_at) {
            SCOPED_TRACE(road.name + ", point " + std::to_string(kill_at));
            ASSERT_TRUE(prepare(road));
            status = drive(road.cut, { { "TOVREK_FAULT_KILL_AT", std::to_string(kill_at) } });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at this point";
            ASSERT_TRUE(WIFEXITED(drive(start))) << "the start after the kill";
            auto state = state_now();
            ASSERT_TRUE(state) << "not a legal state; beside the bundle: " << ::testing::PrintToString(names_inside(app))
                               << ", in its place: "
                               << ::testing::PrintToString(fs::is_directory(place) ? names_inside(place) : std::set<std::string> {});
            reached.insert(*state);
            // A release left waiting is still installed by the next restart.
            if (*state == State::OldReleaseWaiting) {
                EXPECT_EQ(drive(install), 0);
                EXPECT_EQ(hashes(bundle), new_hashes);
                EXPECT_FALSE(fs::exists(place));
            }
        }
    }
    EXPECT_EQ(reached.size(), 3u) << "every legal state is reached by some kill";
}
