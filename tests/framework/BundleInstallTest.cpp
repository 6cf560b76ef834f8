#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BundleTree.h"
#include "Command.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "TarWriter.h"
#include "framework/updater/release/BuildTarget.h"
#include "framework/updater/install/BundleInstall.h"
#include "framework/updater/install/BundleRecovery.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/install/Probation.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using fixtures::TarWriter;
using tovrek::framework::BundleTarget;
using tovrek::framework::Recovery;

namespace {

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

void write_file(fs::path const& path, std::string const& content, mode_t mode = 0644)
{
    fs::create_directories(path.parent_path());
    fixtures::write_bytes(path, content.data(), content.size());
    ::chmod(path.c_str(), mode);
}

// Everything in a tree: each entry's kind, mode and content or link target.
std::map<std::string, std::string> snapshot(fs::path const& root)
{
    std::map<std::string, std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto name = fs::relative(entry.path(), root).string();
        auto mode = std::to_string(mode_of(entry.path()));
        if (entry.is_symlink())
            entries[name] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "folder " + mode;
        else
            entries[name] = "file " + mode + " " + fixtures::read_text(entry.path());
    }
    return entries;
}

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::uint8_t> read_bytes(fs::path const& path)
{
    auto text = fixtures::read_text(path);
    return { text.begin(), text.end() };
}

std::string random_text(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (auto& c : text)
        c = static_cast<char>(random());
    return text;
}

std::string const platform = "linux-" + std::string(tovrek::framework::build_arch());

// A bundle description listing these entries (without bundle.json and its folders, which it adds).
std::string description_text(std::string const& version, std::vector<std::string> files,
    std::string const& identifier = fixtures::bundle_identifier, std::string const& platform_name = platform)
{
    for (char const* own : { "lib", "lib/tovrek", "lib/tovrek/bundle.json" })
        files.push_back(own);
    return nlohmann::json { { "identifier", identifier }, { "version", version }, { "platform", platform_name },
        { "files", files } }.dump();
}

class BundleInstallTest : public ::testing::Test {
protected:
    BundleInstallTest()
    {
        write_file(bundle() / "bin/tovrek", fixtures::version_shell("2.6.0"), 0755);
        write_file(bundle() / "old-only.txt", "only in the old release", 0644);
        fixtures::describe_bundle(bundle(), "2.6.0");
        fs::create_directories(m_scratch / "outside");
    }

    fs::path bundle() const { return m_scratch / "app" / "Tovrek"; }

    static BundleTarget target(fs::path const& bundle_dir, std::string const& version = "2.7.0")
    {
        return { bundle_dir, "Tovrek", fixtures::bundle_identifier, platform, version };
    }

    std::expected<void, std::string> install_bundle(std::vector<std::uint8_t> const& archive,
        tovrek::framework::UnpackLimits limits = {})
    {
        auto into = target(bundle());
        into.limits = limits;
        return tovrek::framework::install_bundle(archive_file(archive), into, unchecked);
    }

    // These tests are about unpacking and the steps beside the bundle; the updater's tests check what vouches for a
    // release.
    inline static tovrek::framework::ReleaseSeal const unchecked {
        [](int) -> std::expected<void, std::string> { return {}; }, {} };

    // The archive as a file, where no snapshot of the test's folders sees it.
    std::filesystem::path archive_file(std::vector<std::uint8_t> const& archive) const
    {
        auto path = m_archives / "release.tar.gz";
        fixtures::write_bytes(path, archive.data(), archive.size());
        return path;
    }

    // The archive is refused with a text that holds `error`, and the bundle and its folder are as they were.
    void expect_refused(std::string const& name, std::vector<std::uint8_t> const& archive, std::string const& error,
        std::map<std::string, std::string> const& before, tovrek::framework::UnpackLimits limits = {})
    {
        auto installed = install_bundle(archive, limits);
        ASSERT_FALSE(installed) << name;
        EXPECT_NE(installed.error().find(error), std::string::npos) << name << ": " << installed.error();
        EXPECT_EQ(installed.error().find(m_scratch.path().string()), std::string::npos)
            << name << ": the text names a path of this machine: " << installed.error();
        EXPECT_EQ(snapshot(bundle()), before) << name;
        EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" }) << name << ": partial folder left";
    }

    // A TarWriter archive with a shell answering for the version and a description of what it lists.
    static std::vector<std::uint8_t> described(std::function<void(TarWriter&)> const& add,
        std::vector<std::string> files, std::string const& version = "2.7.0")
    {
        TarWriter writer;
        writer.file("Tovrek/bin/tovrek", fixtures::version_shell(version), 0755);
        add(writer);
        files.insert(files.end(), { "bin", "bin/tovrek" });
        writer.file("Tovrek/lib/tovrek/bundle.json", description_text(version, files));
        return writer.finish();
    }

    // A release tree as the release tooling lays it out, packed by tar.
    std::vector<std::uint8_t> release_archive(std::string const& what = "Tovrek")
    {
        auto stage = m_scratch / "stage";
        write_file(stage / "Tovrek/bin/tovrek", fixtures::version_shell("2.7.0"), 0755);
        write_file(stage / "Tovrek/lib/data.txt", "data", 0644);
        write_file(stage / "Tovrek/lib/big.bin", random_text(300'000, 3), 0600);
        fs::create_symlink("data.txt", stage / "Tovrek/lib/current");
        fs::create_symlink("../bin/tovrek", stage / "Tovrek/lib/shell");
        write_file(stage / "Tovrek/private/secret", "s", 0600);
        ::chmod((stage / "Tovrek/private").c_str(), 0700);
        write_file(stage / "Tovrek/readonly/fixed", "f", 0444);
        write_file(stage / "Tovrek/shared/open", "o", 0666);
        ::chmod((stage / "Tovrek/shared").c_str(), 0777);
        fixtures::describe_bundle(stage / "Tovrek", "2.7.0");
        ::chmod((stage / "Tovrek/readonly").c_str(), 0555);

        auto archive = m_scratch / "release.tar.gz";
        EXPECT_EQ(fixtures::run_command({ "tar", "-C", stage.string(), "-czf", archive.string(), what }), 0);
        auto bytes = read_bytes(archive);
        std::error_code ignored;
        fs::remove(archive, ignored);
        ::chmod((stage / "Tovrek/readonly").c_str(), 0755);
        fs::remove_all(stage);
        return bytes;
    }

    fixtures::ScratchDir m_scratch;
    fixtures::ScratchDir m_archives;
};

}

TEST_F(BundleInstallTest, ReplacesTheBundleWithTheRelease)
{
    for (char const* packed : { "Tovrek", "." }) { // "." adds a "./" entry above the top-level folder
        auto installed = install_bundle(release_archive(packed));
        ASSERT_TRUE(installed) << packed << ": " << installed.error();

        EXPECT_EQ(fixtures::read_text(bundle() / "bin/tovrek"), fixtures::version_shell("2.7.0"));
        EXPECT_EQ(mode_of(bundle() / "bin/tovrek"), 0755u); // still executable
        EXPECT_EQ(mode_of(bundle() / "lib/big.bin"), 0600u);
        EXPECT_EQ(fixtures::read_text(bundle() / "lib/big.bin"), random_text(300'000, 3));
        EXPECT_EQ(fs::read_symlink(bundle() / "lib/current"), "data.txt");
        EXPECT_EQ(fixtures::read_text(bundle() / "lib/shell"), fixtures::version_shell("2.7.0"));
        EXPECT_EQ(mode_of(bundle() / "private"), 0700u);
        EXPECT_EQ(mode_of(bundle() / "readonly"), 0555u);
        EXPECT_EQ(mode_of(bundle() / "readonly/fixed"), 0444u);
        // No group or other write.
        EXPECT_EQ(mode_of(bundle() / "shared"), 0755u);
        EXPECT_EQ(mode_of(bundle() / "shared/open"), 0644u);
        EXPECT_FALSE(fs::exists(bundle() / "old-only.txt"));
        // The replaced tree is kept until the new version confirms it runs; nothing else is left.
        EXPECT_EQ(names_in(m_scratch / "app"), (std::set<std::string> { "Tovrek", ".Tovrek.previous" }));
    }
}

TEST_F(BundleInstallTest, DropsSetIdBitsAndFillsInUnlistedFolders)
{
    auto archive = described([](TarWriter& w) {
        w.file("Tovrek/bin/setid", "#!/bin/sh\n", 06755).file("Tovrek/deep/er/file", "x", 0640);
        // Listed before its contents, and without owner search permission: filled first, then made enterable.
        w.folder("Tovrek/noexec", 0600).folder("Tovrek/noexec/sub", 0777).file("Tovrek/noexec/sub/inside", "i");
    }, { "bin/setid", "deep", "deep/er", "deep/er/file", "noexec", "noexec/sub", "noexec/sub/inside" });
    auto installed = install_bundle(archive);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(mode_of(bundle() / "bin/setid"), 0755u);
    EXPECT_EQ(mode_of(bundle()), 0755u);
    EXPECT_EQ(mode_of(bundle() / "deep/er"), 0755u);
    EXPECT_EQ(mode_of(bundle() / "deep/er/file"), 0640u);
    EXPECT_EQ(mode_of(bundle() / "noexec"), 0700u);
    EXPECT_EQ(mode_of(bundle() / "noexec/sub"), 0755u);
    EXPECT_EQ(fixtures::read_text(bundle() / "noexec/sub/inside"), "i");
}

TEST_F(BundleInstallTest, RefusesUnsafeArchivesAndLeavesTheBundleAlone)
{
    auto outside = (m_scratch / "outside").string();
    auto good_start = [] {
        auto writer = std::make_unique<TarWriter>();
        writer->folder("Tovrek/").folder("Tovrek/bin/").file("Tovrek/bin/tovrek", "evil shell", 0755);
        return writer;
    };
    struct Case {
        char const* name;
        std::function<void(TarWriter&)> add;
        char const* error;
    };
    Case const cases[] = {
        { "../x", [](TarWriter& w) { w.file("../x", "x"); }, "\"..\"" },
        { "a .. inside", [](TarWriter& w) { w.file("Tovrek/bin/../../x", "x"); }, "\"..\"" },
        { "an absolute path", [&](TarWriter& w) { w.file(outside + "/abs", "x"); }, "absolute" },
        { "a link out, then a file through it", [](TarWriter& w) {
             w.symlink("Tovrek/out", "../../outside").file("Tovrek/out/pwned", "x"); }, "link that leads outside" },
        { "an absolute link", [](TarWriter& w) { w.symlink("Tovrek/etc", "/etc"); }, "link that leads outside" },
        { "a link that climbs back out of another", [](TarWriter& w) {
             // bin/up is the bundle root, so up/.. is the folder that holds the bundle.
             w.symlink("Tovrek/bin/up", "..").symlink("Tovrek/bin/escape", "up/../bin"); }, "link that leads outside" },
        { "a file through a link inside", [](TarWriter& w) {
             w.symlink("Tovrek/alias", "bin").file("Tovrek/alias/x", "x"); }, "through a link" },
        { "a hard link", [](TarWriter& w) { w.hardlink("Tovrek/copy", "Tovrek/bin/tovrek"); }, "hard link" },
        { "a device node", [](TarWriter& w) { w.character_device("Tovrek/null"); }, "special file" },
        { "a pipe", [](TarWriter& w) { w.fifo("Tovrek/pipe"); }, "special file" },
        { "a second top-level folder", [](TarWriter& w) { w.file("Other/x", "x"); }, "outside its top-level folder" },
        { "the same file twice", [](TarWriter& w) { w.file("Tovrek/bin/tovrek", "again"); }, "twice" },
    };
    auto before = snapshot(bundle());
    for (auto const& test : cases) {
        auto writer = good_start();
        test.add(*writer);
        expect_refused(test.name, writer->finish(), test.error, before);
        EXPECT_TRUE(fs::is_empty(m_scratch / "outside")) << test.name;
    }
}

// An archive is bounded before anything is written: by fixed limits on entries and bytes, and by its own
// description when it has one.
TEST_F(BundleInstallTest, RefusesArchivesOverTheirBounds)
{
    tovrek::framework::UnpackLimits const small { 12, 4096 };
    auto files = [](int count, std::size_t size) {
        return [=](TarWriter& w) {
            for (int i = 0; i < count; ++i)
                w.file("Tovrek/lib/f" + std::to_string(i), std::string(size, 'x'));
        };
    };
    auto names = [](int count) {
        std::vector<std::string> listed;
        for (int i = 0; i < count; ++i)
            listed.push_back("lib/f" + std::to_string(i));
        return listed;
    };
    struct Case {
        char const* name;
        std::vector<std::uint8_t> archive;
        char const* error;
    };
    Case const cases[] = {
        { "more entries than the limit, described", described(files(12, 1), names(12)), "more than 12 entries" },
        { "more entries than the limit, no description",
            [&] { TarWriter w; files(13, 1)(w); return w.finish(); }(), "more than 12 entries" },
        { "more bytes than the limit", described(files(2, 3000), names(2)), "more than 4096 bytes" },
        { "more entries than the description lists", described(files(6, 1), names(2)),
            "the archive holds 8 entries, more than the 7 its description lists" },
        { "a listed count with an unlisted name", described(files(2, 1), { "lib/f0", "lib/other" }),
            "lib/f1, which is not part of the bundle" },
        { "a description of another application", [] {
             TarWriter w;
             w.file("Tovrek/lib/tovrek/bundle.json", description_text("2.7.0", {}, "org.other"));
             w.file("Tovrek/bin/tovrek", fixtures::version_shell("2.7.0"), 0755);
             return w.finish(); }(), "belongs to org.other" },
    };
    auto before = snapshot(bundle());
    for (auto const& test : cases)
        expect_refused(test.name, test.archive, test.error, before, small);
    // Within the limits and its description, the same kind of archive installs.
    auto installed = install_bundle(described(files(5, 100), names(5)), small);
    EXPECT_TRUE(installed) << installed.error();
}

TEST_F(BundleInstallTest, RefusesArchivesWithoutOneTopLevelFolder)
{
    struct Case {
        char const* name;
        std::vector<std::uint8_t> archive;
    };
    auto random = random_text(10'000, 5);
    Case const cases[] = {
        { "the top-level entry is a file", TarWriter().file("Tovrek", "x").finish() },
        { "no entries", TarWriter().finish() },
        { "not an archive", { random.begin(), random.end() } },
    };
    auto before = snapshot(bundle());
    for (auto const& test : cases) {
        auto installed = install_bundle(test.archive);
        EXPECT_FALSE(installed) << test.name;
        EXPECT_EQ(snapshot(bundle()), before) << test.name;
        EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" }) << test.name;
    }
}

// Failures after part of the release is already unpacked: the partial folder goes, the bundle stays. (A signed
// archive cannot be damaged; these stand for a failing disk or a file system that refuses a name.)
TEST_F(BundleInstallTest, LeavesTheBundleAloneWhenUnpackingFailsHalfWay)
{
    auto start = [] {
        auto writer = std::make_unique<TarWriter>();
        writer->file("Tovrek/bin/tovrek", fixtures::version_shell("2.7.0"), 0755)
            .file("Tovrek/lib/one.bin", random_text(1'000'000, 1))
            .file("Tovrek/lib/two.bin", random_text(1'000'000, 2));
        return writer;
    };
    auto whole = start()->file("Tovrek/lib/last", "x").file("Tovrek/lib/tovrek/bundle.json",
        description_text("2.7.0", { "bin", "bin/tovrek", "lib/one.bin", "lib/two.bin", "lib/last" })).finish();
    auto truncated = std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 3 / 4));
    auto long_name = start()->file("Tovrek/lib/" + std::string(300, 'n'), "x").finish();

    struct Case {
        char const* name;
        std::vector<std::uint8_t> const& archive;
        char const* error;
    };
    Case const cases[] = {
        { "archive cut off", truncated, "damaged" },
        { "name the file system refuses", long_name, "could not be made" },
    };
    auto before = snapshot(bundle());
    for (auto const& test : cases)
        expect_refused(test.name, test.archive, test.error, before);
    auto installed = install_bundle(whole);
    EXPECT_TRUE(installed) << "the archive before it was cut: " << installed.error();
}

TEST_F(BundleInstallTest, NeedsAnExistingBundle)
{
    auto installed = tovrek::framework::install_bundle(archive_file(TarWriter().file("Tovrek/bin/tovrek", "new shell", 0755).finish()),
        target(m_scratch / "app" / "Missing"), unchecked);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("not a folder"), std::string::npos) << installed.error();
    EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" });
}

// The folder an install would replace must be a bundle of this application whose description owns all of it: a
// shared prefix such as ~/.local (bin/, lib/, share/ with other programs' files) is refused, touching nothing.
TEST_F(BundleInstallTest, RefusesAFolderThatIsNotItsOwn)
{
    auto prefix = m_scratch / "local";
    struct Case {
        char const* name;
        std::function<void()> arrange;
        char const* error;
    };
    Case const cases[] = {
        { "no description", [&] { write_file(prefix / "bin/tovrek", fixtures::version_shell("2.6.0"), 0755); },
            "bundle.json is missing" },
        { "another program's file in a shared prefix", [&] {
             fixtures::make_bundle(prefix, "2.6.0");
             write_file(prefix / "share/other-app/notes.txt", "the user's", 0644); }, "share, which is not part" },
        { "a file deep inside the bundle's own folders", [&] {
             fixtures::make_bundle(prefix, "2.6.0");
             write_file(prefix / "lib/tovrek/resources/app/user.db", "the user's", 0644); }, "user.db" },
        { "another application's bundle", [&] {
             write_file(prefix / "bin/tovrek", fixtures::version_shell("2.6.0"), 0755);
             write_file(prefix / "lib/tovrek/bundle.json", description_text("2.6.0", { "bin", "bin/tovrek" }, "org.other")); },
            "belongs to org.other" },
        { "another platform's bundle", [&] {
             write_file(prefix / "bin/tovrek", fixtures::version_shell("2.6.0"), 0755);
             write_file(prefix / "lib/tovrek/bundle.json",
                 description_text("2.6.0", { "bin", "bin/tovrek" }, fixtures::bundle_identifier, "linux-other")); },
            "built for linux-other" },
    };
    auto archive = release_archive();
    for (auto const& test : cases) {
        fs::remove_all(prefix);
        test.arrange();
        auto before = snapshot(prefix);
        auto installed = tovrek::framework::install_bundle(archive_file(archive), target(prefix), unchecked);
        ASSERT_FALSE(installed) << test.name;
        EXPECT_NE(installed.error().find("Tovrek cannot update itself where it is installed"), std::string::npos)
            << test.name << ": " << installed.error();
        EXPECT_NE(installed.error().find(test.error), std::string::npos) << test.name << ": " << installed.error();
        EXPECT_EQ(snapshot(prefix), before) << test.name;
        EXPECT_EQ(names_in(m_scratch.path()), (std::set<std::string> { "app", "local", "outside" })) << test.name;
        EXPECT_FALSE(tovrek::framework::replaceable_bundle(target(prefix))) << test.name;
    }
    EXPECT_TRUE(tovrek::framework::replaceable_bundle(target(bundle())));
}

// The new tree must be this application's bundle at the offered version, and its shell must run here.
TEST_F(BundleInstallTest, RefusesAReleaseThatIsNotThisBundleOrDoesNotRun)
{
    auto no_op = [](TarWriter&) { };
    struct Case {
        char const* name;
        std::vector<std::uint8_t> archive;
        char const* error;
    };
    Case const cases[] = {
        { "no description", TarWriter().file("Tovrek/bin/tovrek", fixtures::version_shell("2.7.0"), 0755).finish(),
            "bundle.json is missing" },
        { "an unlisted file", described([](TarWriter& w) { w.file("Tovrek/extra", "x"); }, {}), "extra, which is not part" },
        { "another application", TarWriter().file("Tovrek/bin/tovrek", fixtures::version_shell("2.7.0"), 0755)
              .file("Tovrek/lib/tovrek/bundle.json", description_text("2.7.0", { "bin", "bin/tovrek" }, "org.other")).finish(),
            "belongs to org.other" },
        { "another version's description", described(no_op, {}, "2.5.0"), "describes itself as version 2.5.0" },
        { "a shell that is not executable", TarWriter().file("Tovrek/bin/tovrek", fixtures::version_shell("2.7.0"), 0644)
              .file("Tovrek/lib/tovrek/bundle.json", description_text("2.7.0", { "bin", "bin/tovrek" })).finish(),
            "cannot be started" },
        { "a shell that exits 1", TarWriter().file("Tovrek/bin/tovrek", "#!/bin/sh\necho 'Tovrek 2.7.0'\nexit 1\n", 0755)
              .file("Tovrek/lib/tovrek/bundle.json", description_text("2.7.0", { "bin", "bin/tovrek" })).finish(),
            "exits with status 1" },
        { "a shell that prints another version", TarWriter().file("Tovrek/bin/tovrek", fixtures::version_shell("2.5.0"), 0755)
              .file("Tovrek/lib/tovrek/bundle.json", description_text("2.7.0", { "bin", "bin/tovrek" })).finish(),
            "says it is \"Tovrek 2.5.0\"" },
        // Stands for a shell whose libraries this system lacks: the loader cannot even start it.
        { "a shell that cannot be loaded", TarWriter().file("Tovrek/bin/tovrek", "#!/nonexistent/loader\n", 0755)
              .file("Tovrek/lib/tovrek/bundle.json", description_text("2.7.0", { "bin", "bin/tovrek" })).finish(),
            "cannot be started" },
    };
    auto before = snapshot(bundle());
    for (auto const& test : cases)
        expect_refused(test.name, test.archive, test.error, before);
}

// A bundle that carries its engine's runtime takes a release only when the new runtime runs here too: a runtime
// that cannot load its libraries would leave every start on the failed start page.
TEST_F(BundleInstallTest, RefusesAReleaseWhoseRuntimeDoesNotRun)
{
    write_file(bundle() / "lib/tovrek/resources/node", "#!/bin/sh\necho v20.0.0\n", 0755);
    fixtures::describe_bundle(bundle(), "2.6.0");
    auto with_runtime = [&](std::string const& runtime) {
        return described([&](TarWriter& w) { w.file("Tovrek/lib/tovrek/resources/node", runtime, 0755); },
            { "lib/tovrek/resources", "lib/tovrek/resources/node" });
    };
    struct Case {
        char const* name;
        std::vector<std::uint8_t> archive;
        char const* error;
    };
    Case const cases[] = {
        { "no runtime", described([](TarWriter&) { }, {}), "the new engine runtime cannot be started" },
        { "a runtime that cannot be loaded", with_runtime("#!/nonexistent/loader\n"),
            "the new engine runtime cannot be started" },
        { "a runtime that exits 127", with_runtime("#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 127\n"),
            "the new engine runtime exits with status 127" },
        { "a runtime that prints no version", with_runtime("#!/bin/sh\necho hello\n"), "says \"hello\"" },
    };
    auto before = snapshot(bundle());
    for (auto const& test : cases)
        expect_refused(test.name, test.archive, test.error, before);

    auto installed = install_bundle(with_runtime("#!/bin/sh\n[ \"$1\" = --version ] && echo v20.1.0\n"));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fixtures::read_text(bundle() / "lib/tovrek/resources/node"), "#!/bin/sh\n[ \"$1\" = --version ] && echo v20.1.0\n");
}

// The previous tree stays until the new version confirms it has shown its engine page. A new version gets three
// starts to get there (a quit before the page showed, a crash or a power cut each use one); the start after them
// puts the previous version back, and that version is remembered as rejected.
TEST_F(BundleInstallTest, RollsBackAVersionThatUsesItsStartsWithoutShowingItsPage)
{
    auto old_tree = snapshot(bundle());
    ASSERT_TRUE(install_bundle(release_archive()));
    auto new_tree = snapshot(bundle());

    for (int start = 1; start <= tovrek::framework::probation_starts; ++start) {
        EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation) << "start " << start;
        EXPECT_EQ(fixtures::read_text(m_scratch / "app/.Tovrek.started"), "starts " + std::to_string(start) + "\n");
        EXPECT_EQ(snapshot(bundle()), new_tree);
    }

    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::RolledBack) << "the start after them";
    EXPECT_EQ(snapshot(bundle()), old_tree);
    EXPECT_EQ(names_in(m_scratch / "app"), (std::set<std::string> { "Tovrek", ".Tovrek.rejected" }));
    EXPECT_EQ(tovrek::framework::rejected_version(bundle()), "2.7.0");

    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::Nothing) << "the old version's start";
    EXPECT_EQ(snapshot(bundle()), old_tree);
}

// A command that only installs a release from a file and hands over to it is no start of the running version: it
// uses none of the starts of a version on probation, and does not roll back one that has used them all.
TEST_F(BundleInstallTest, AnInstallCommandCountsNoStart)
{
    ASSERT_TRUE(install_bundle(release_archive()));
    auto new_tree = snapshot(bundle());
    for (int start = 1; start <= tovrek::framework::probation_starts; ++start)
        ASSERT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation) << "start " << start;
    auto record = fixtures::read_text(m_scratch / "app/.Tovrek.started");

    EXPECT_EQ(tovrek::framework::recover_bundle(bundle(), tovrek::framework::CountStart::No), Recovery::OnProbation);
    EXPECT_EQ(fixtures::read_text(m_scratch / "app/.Tovrek.started"), record);
    EXPECT_EQ(snapshot(bundle()), new_tree);
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::RolledBack) << "the next start that counts";
}

// A start failure the shell saw (the engine could not start or ended before its page showed, the set-up failed)
// rolls back at the next start, without waiting for the other starts.
TEST_F(BundleInstallTest, RollsBackAtOnceAfterAStartFailureTheShellSaw)
{
    auto old_tree = snapshot(bundle());
    ASSERT_TRUE(install_bundle(release_archive()));
    ASSERT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation);
    tovrek::framework::record_start_failure(bundle(), "the engine exited with status 3");
    EXPECT_EQ(fixtures::read_text(m_scratch / "app/.Tovrek.started"), "starts 1\nfailed the engine exited with status 3\n");
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::RolledBack);
    EXPECT_EQ(snapshot(bundle()), old_tree);
    EXPECT_EQ(names_in(m_scratch / "app"), (std::set<std::string> { "Tovrek", ".Tovrek.rejected" }));
}

// Quit once before its page showed, the new version starts normally the next time and is confirmed then; a start
// failure reported after the confirmation changes nothing.
TEST_F(BundleInstallTest, AVersionQuitBeforeItsPageShowedIsConfirmedAtItsNextStart)
{
    ASSERT_TRUE(install_bundle(release_archive()));
    auto new_tree = snapshot(bundle());
    ASSERT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation);
    ASSERT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation) << "the start after the quit";
    tovrek::framework::confirm_bundle(bundle());
    EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" });
    tovrek::framework::record_start_failure(bundle(), "the engine exited with status 1");
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::Nothing);
    EXPECT_EQ(snapshot(bundle()), new_tree);
    EXPECT_FALSE(tovrek::framework::rejected_version(bundle()));
}

// A confirmation cut short after its record: the next start finishes it and does not count a start.
TEST_F(BundleInstallTest, AStartFinishesAConfirmationCutShort)
{
    ASSERT_TRUE(install_bundle(release_archive()));
    auto new_tree = snapshot(bundle());
    ASSERT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation);
    write_file(m_scratch / "app/.Tovrek.started", "confirmed\n");
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::Nothing);
    EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" });
    EXPECT_EQ(snapshot(bundle()), new_tree);
}

// A leftover rejection that names the version kept as previous is only a note for the update checks: it never makes
// a start remove a tree.
TEST_F(BundleInstallTest, AStaleRejectionNeverRemovesATree)
{
    auto old_tree = snapshot(bundle());
    write_file(m_scratch / "app/.Tovrek.rejected", "2.6.0\n");
    ASSERT_TRUE(install_bundle(release_archive()));
    auto new_tree = snapshot(bundle());
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation);
    EXPECT_EQ(snapshot(bundle()), new_tree);
    EXPECT_EQ(snapshot(m_scratch / "app/.Tovrek.previous"), old_tree);
}

// While another process runs the bundle (it holds the bundle folder's shared lock, as a running copy does), a start
// changes nothing beside it: not the probation count, not an install's unpacking folder.
TEST_F(BundleInstallTest, AStartWhileAnotherProcessRunsTheBundleChangesNothing)
{
    ASSERT_TRUE(install_bundle(release_archive()));
    write_file(m_scratch / "app/.Tovrek.update-inprogress/bin/tovrek", "being unpacked", 0755);
    auto ready = m_scratch / "holding";
    auto script = "touch '" + ready.string() + "'; exec sleep 30";
    auto folder = bundle().string();
    pid_t holder = ::fork();
    if (holder == 0) {
        ::execlp("flock", "flock", "--shared", "--no-fork", folder.c_str(), "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 500 && !fs::exists(ready); ++i)
        ::usleep(10'000);
    ASSERT_TRUE(fs::exists(ready)) << "the holder did not start";
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::Skipped);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(names_in(m_scratch / "app"),
        (std::set<std::string> { "Tovrek", ".Tovrek.previous", ".Tovrek.update-inprogress" }));

    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::OnProbation) << "once the other process ended";
    EXPECT_EQ(names_in(m_scratch / "app"), (std::set<std::string> { "Tovrek", ".Tovrek.previous", ".Tovrek.started" }));
}

TEST_F(BundleInstallTest, StartRemovesWhatAnInterruptedInstallLeft)
{
    write_file(m_scratch / "app/.Tovrek.update-abc123/bin/tovrek", "half", 0755);
    ::chmod((m_scratch / "app/.Tovrek.update-abc123/bin").c_str(), 0500);
    write_file(m_scratch / "app/.Tovrek.discard-xyz/file", "going", 0644);
    write_file(m_scratch / "app/.Other.update-abc123/kept", "not ours", 0644);
    // A release's place is no install's step: the next check continues or uses it. Where an earlier updater kept
    // its downloads is cleared.
    write_file(m_scratch / "app/.Tovrek.release-2.7.0/download", "an update's download", 0600);
    write_file(m_scratch / "app/.Tovrek.release-2.7.0/download.record.part", "cut short", 0600);
    for (auto name : { ".Tovrek.download", ".Tovrek.download.record", ".Tovrek.ready", ".Tovrek.ready.record" })
        write_file(m_scratch / "app" / name, "an earlier updater's download", 0600);
    write_file(m_scratch / "app/.Tovrek.download.record.part", "cut short", 0644);
    auto before = snapshot(bundle());
    EXPECT_EQ(tovrek::framework::recover_bundle(bundle()), Recovery::Nothing);
    EXPECT_EQ(names_in(m_scratch / "app"), (std::set<std::string> { "Tovrek", ".Other.update-abc123", ".Tovrek.release-2.7.0" }));
    EXPECT_EQ(names_in(m_scratch / "app/.Tovrek.release-2.7.0"), (std::set<std::string> { "download", "download.record.part" }));
    EXPECT_EQ(snapshot(bundle()), before);
}
