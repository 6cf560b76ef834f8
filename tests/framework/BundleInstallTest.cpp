#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sys/stat.h>

#include "Command.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "TarWriter.h"
#include "framework/updater/BundleInstall.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using fixtures::TarWriter;
using tovrek::framework::install_bundle;

namespace {

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

void write_file(fs::path const& path, std::string const& content, mode_t mode)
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

class BundleInstallTest : public ::testing::Test {
protected:
    BundleInstallTest()
    {
        write_file(bundle() / "bin/tovrek", "old shell", 0755);
        write_file(bundle() / "old-only.txt", "only in the old release", 0644);
        fs::create_directories(m_scratch / "outside");
    }

    fs::path bundle() const { return m_scratch / "app" / "Tovrek"; }

    // A release tree as the release tooling lays it out, packed by tar.
    std::vector<std::uint8_t> release_archive(std::string const& what = "Tovrek")
    {
        auto stage = m_scratch / "stage";
        write_file(stage / "Tovrek/bin/tovrek", "new shell", 0755);
        write_file(stage / "Tovrek/lib/data.txt", "data", 0644);
        write_file(stage / "Tovrek/lib/big.bin", random_text(300'000, 3), 0600);
        fs::create_symlink("data.txt", stage / "Tovrek/lib/current");
        fs::create_symlink("../bin/tovrek", stage / "Tovrek/lib/shell");
        write_file(stage / "Tovrek/private/secret", "s", 0600);
        ::chmod((stage / "Tovrek/private").c_str(), 0700);
        write_file(stage / "Tovrek/readonly/fixed", "f", 0444);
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
};

}

TEST_F(BundleInstallTest, ReplacesTheBundleWithTheRelease)
{
    for (char const* packed : { "Tovrek", "." }) { // "." adds a "./" entry above the top-level folder
        auto installed = install_bundle(release_archive(packed), bundle());
        ASSERT_TRUE(installed) << packed << ": " << installed.error();

        EXPECT_EQ(fixtures::read_text(bundle() / "bin/tovrek"), "new shell");
        EXPECT_EQ(mode_of(bundle() / "bin/tovrek"), 0755u); // still executable
        EXPECT_EQ(mode_of(bundle() / "lib/big.bin"), 0600u);
        EXPECT_EQ(fixtures::read_text(bundle() / "lib/big.bin"), random_text(300'000, 3));
        EXPECT_EQ(fs::read_symlink(bundle() / "lib/current"), "data.txt");
        EXPECT_EQ(fixtures::read_text(bundle() / "lib/shell"), "new shell");
        EXPECT_EQ(mode_of(bundle() / "private"), 0700u);
        EXPECT_EQ(mode_of(bundle() / "readonly"), 0555u);
        EXPECT_EQ(mode_of(bundle() / "readonly/fixed"), 0444u);
        EXPECT_FALSE(fs::exists(bundle() / "old-only.txt"));
        EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" }) << "the old tree is gone";
    }
}

TEST_F(BundleInstallTest, DropsSetIdBitsAndFillsInUnlistedFolders)
{
    auto archive = TarWriter()
                       .file("Tovrek/bin/tovrek", "new shell", 06755)
                       .file("Tovrek/deep/er/file", "x", 0640)
                       .finish();
    auto installed = install_bundle(archive, bundle());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(mode_of(bundle() / "bin/tovrek"), 0755u);
    EXPECT_EQ(mode_of(bundle()), 0755u);
    EXPECT_EQ(mode_of(bundle() / "deep/er"), 0755u);
    EXPECT_EQ(mode_of(bundle() / "deep/er/file"), 0640u);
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
        auto installed = install_bundle(writer->finish(), bundle());
        ASSERT_FALSE(installed) << test.name;
        EXPECT_NE(installed.error().find(test.error), std::string::npos) << test.name << ": " << installed.error();
        EXPECT_EQ(snapshot(bundle()), before) << test.name;
        EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" }) << test.name << ": partial folder left";
        EXPECT_TRUE(fs::is_empty(m_scratch / "outside")) << test.name;
    }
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
        auto installed = install_bundle(test.archive, bundle());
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
        writer->file("Tovrek/bin/tovrek", "new shell", 0755)
            .file("Tovrek/lib/one.bin", random_text(1'000'000, 1))
            .file("Tovrek/lib/two.bin", random_text(1'000'000, 2));
        return writer;
    };
    auto whole = start()->file("Tovrek/lib/last", "x").finish();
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
    for (auto const& test : cases) {
        auto installed = install_bundle(test.archive, bundle());
        ASSERT_FALSE(installed) << test.name;
        EXPECT_NE(installed.error().find(test.error), std::string::npos) << test.name << ": " << installed.error();
        EXPECT_EQ(snapshot(bundle()), before) << test.name;
        EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" }) << test.name;
    }
    EXPECT_TRUE(install_bundle(whole, bundle())) << "the archive before it was cut";
}

TEST_F(BundleInstallTest, NeedsAnExistingBundle)
{
    auto installed = install_bundle(TarWriter().file("Tovrek/bin/tovrek", "new shell", 0755).finish(),
        m_scratch / "app" / "Missing");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("not a folder"), std::string::npos) << installed.error();
    EXPECT_EQ(names_in(m_scratch / "app"), std::set<std::string> { "Tovrek" });
}
