/*
 * Runs the shell with --install-update on a local release file and checks both outcomes: the new
 * version takes the bundle's place in the same process, or the command exits with a status and one
 * line of explanation. One packed release is built before the first test and shared, so a case
 * that needs an altered file works on its own copy. The refusals run one after another on a single
 * bundle, and a listing taken before and after each proves that nothing was touched. The last
 * refusal needs a second copy already running from that bundle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>

#include "AppRun.h"
#include "Command.h"
#include "EnginePage.h"
#include "MinisignTool.h"
#include "Release.h"
#include "ScratchDir.h"
#include "UpdateStory.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::HttpTestServer;
using tovrek::testing::ScratchDir;

namespace {

// Reports as soon as its script runs, so a "shown" report proves that an engine served the page
// and a window loaded it.
constexpr char const* shown_page = R"(<script>report("shown", location.href);</script>)";

// Every entry of the bundle and of the folder it sits in (the home, the data folder and the page aside), with its
// kind, size and modification time: what an install that did nothing leaves exactly as it was.
std::string listing(TestBundle const& bundle)
{
    std::string text;
    auto add = [&](fs::path const& path) {
        // lstat describes a symlink itself rather than its target, so a replaced link shows up
        // too. An entry that cannot be read is left out, which makes the two texts differ if it
        // was there before.
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return;
        // The nanoseconds matter: a file rewritten with the same size within the same second still
        // changes the text.
        text += fs::relative(path, bundle.root()).string() + " " + std::to_string(status.st_mode) + " "
            + std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "."
            + std::to_string(status.st_mtim.tv_nsec) + "\n";
    };
    for (auto const& entry : fs::directory_iterator(bundle.root())) {
        auto name = entry.path().filename();
        if (name == "home" || name == "data" || name == "page")
            continue;
        add(entry.path());
        // is_directory() follows links, so without the symlink test a link to a folder would be
        // walked as if its target's files belonged here.
        if (entry.is_directory() && !entry.is_symlink())
            for (auto const& inner : fs::recursive_directory_iterator(entry.path()))
                add(inner.path());
    }
    return text;
}

// Signs the file with the build's release key under the trusted comment given; the signature file is `signature`.
void sign_with_release_key(fs::path const& file, fs::path const& signature, std::string const& comment)
{
    // The trusted comment given with -t is covered by the signature, so these files pass the key
    // check and a refusal has to come from what the comment or the archive says.
    if (tovrek::testing::run_command({ "minisign", "-S", "-s", (fs::path(TOVREK_E2E_KEY_DIR) / "update.key").string(),
            "-m", file.string(), "-x", signature.string(), "-t", comment }) != 0)
        throw std::runtime_error("minisign could not sign " + file.string());
}

// For "0.0.1" this gives "Tovrek 0.0.1 linux-x86_64 Tovrek-0.0.1-linux-x86_64.tar.gz". The
// refusals quote the version and platform from here, even when the file on disk has another name,
// such as older.tar.gz.
std::string release_comment(std::string const& version, std::string const& platform = "linux-x86_64")
{
    return "Tovrek " + version + " " + platform + " Tovrek-" + version + "-" + platform + ".tar.gz";
}

class E2eFileUpdate : public ::testing::Test {
protected:
    // One release for the whole suite: packing it takes longer than any one case.
    static void SetUpTestSuite()
    {
        // The release's files are made inside this folder, so it comes first here and goes last in
        // the teardown.
        s_scratch = std::make_unique<ScratchDir>("tovrek-e2e-file-release");
        s_release = std::make_unique<Release>(Release::make(s_scratch->path(), fixture_engine()));
    }
    static void TearDownTestSuite()
    {
        s_release.reset();
        s_scratch.reset();
    }

    static std::unique_ptr<ScratchDir> s_scratch;
    static std::unique_ptr<Release> s_release;
};

std::unique_ptr<ScratchDir> E2eFileUpdate::s_scratch;
std::unique_ptr<Release> E2eFileUpdate::s_release;

}

// The release file as the tooling wrote it, its signature beside it, installed by the command line of the copy
// that runs from the bundle: no server is asked, the new version is in the bundle's place, and the same process
// goes on as the new version, which starts on probation and confirms itself once its engine page shows.
TEST_F(E2eFileUpdate, InstallsASignedReleaseFileAndStartsTheNewVersion)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT); // no routes: it only records what is asked
    EnginePage page(bundle, shown_page);
    AppRun app(bundle, page.environment(), Group::Shared, std::nullopt,
        { "--install-update", s_release->archive.string() });

    ASSERT_TRUE(app.wait_for_line("update " + next_version + " installed from " + s_release->archive.string()
        + " in place of " + current_version + ", starting it", 60s)) << story(page, app);
    // Read once the install line is out, so it covers the whole install from the file.
    EXPECT_TRUE(server.requests().empty()) << "the install from a file asked the update server";
    EXPECT_TRUE(same_bytes(bundle.executable(), s_release->binary));
    EXPECT_TRUE(fs::is_directory(bundle.root() / ".Tovrek.previous")) << "the old version is not kept for a rollback";

    ASSERT_TRUE(app.wait_for_line("version " + next_version + " is on probation until it shows its engine page: start 1 of 3",
        30s)) << story(page, app);
    auto shown = page.wait_for_report("shown", std::nullopt, 45s);
    ASSERT_TRUE(shown) << "the new version's engine page did not show\n" << story(page, app);
    ASSERT_TRUE(app.wait_for_line("version " + next_version + " showed its engine page: the update is confirmed", 30s))
        << story(page, app);
    EXPECT_TRUE(app.running());
    std::error_code error;
    // The kernel's link names the file the process really executes, with symlinks resolved, hence
    // canonical() on the other side. A process still on the old binary would show that file's
    // path, wherever it had been moved.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe", error), fs::canonical(bundle.executable()))
        << error.message();
}

// Each refusal: its one line on standard error, its own exit status, and nothing in or beside the bundle changed.
TEST_F(E2eFileUpdate, RefusalsSayWhyWithTheirOwnStatusAndChangeNothing)
{
    TestBundle bundle(fixture_engine());
    // This folder lies inside the root that listing() walks, so the offered files are also checked
    // for changes.
    auto folder = bundle.root() / "files";
    fs::create_directories(folder);
    auto const& release = *s_release;
    auto const archive_name = release.archive.filename().string();

    // The release's archive under another name, with a signature made for the case.
    auto signed_copy = [&](std::string const& name, std::string const& comment) {
        auto copy = folder / name;
        fs::copy_file(release.archive, copy);
        sign_with_release_key(copy, copy.string() + ".minisig", comment);
        return copy;
    };
    // Has a folder of its own because other_signed uses the same file name, and a signature beside
    // it would spoil the case.
    auto lone = folder / "lone" / archive_name;
    fs::create_directories(lone.parent_path());
    fs::copy_file(release.archive, lone);
    auto changed = folder / "changed.tar.gz";
    fs::copy_file(release.archive, changed);
    // One extra byte is enough: the release's genuine signature, passed with --signature, no
    // longer matches.
    std::ofstream(changed, std::ios::app) << "x";
    tovrek::testing::MinisignKeyPair other(folder, "other");
    auto other_signed = folder / archive_name;
    fs::copy_file(release.archive, other_signed);
    // Name, content and comment are those of the real release, which leaves the key as the only
    // difference.
    other.sign(other_signed, release_comment(next_version));
    auto release_signature = release.archive.string() + ".minisig";

    struct Case {
        char const* what;
        std::vector<std::string> arguments;
        // 3 is a missing or unreadable file, 4 a signature that does not fit, 5 a version that is
        // not newer, 6 another platform, 7 a bundle that cannot be changed now, 8 an install that
        // failed.
        int status;
        std::string message;
        // Cases with false must stand first: the bundle is described once and stays so for the
        // rest.
        bool describe_first = true;
    };
    // The signed_copy calls run while this list is built, so every file exists before the first
    // listing. In the last case 99.0.0 passes as newer, and only the archive's own description
    // gives it away.
    std::vector<Case> const cases {
        { "a bundle that does not describe itself", { "--install-update", release.archive.string() }, 7,
            "Tovrek cannot update itself where it is installed: ", false },
        { "no signature beside the file", { "--install-update", lone.string() }, 3,
            "no signature for " + lone.string() + ": " + lone.string()
                + ".minisig is missing (name the signature file with --signature)" },
        { "no such file", { "--install-update", (folder / "none.tar.gz").string() }, 3,
            (folder / "none.tar.gz").string() + " cannot be read (No such file or directory)" },
        { "signed with another key", { "--install-update", other_signed.string() }, 4,
            "the signature does not match " + other_signed.string()
                + ": it was not signed with Tovrek's release key, or it was changed after signing" },
        { "changed after signing", { "--install-update", changed.string(), "--signature", release_signature }, 4,
            "the signature does not match " + changed.string()
                + ": it was not signed with Tovrek's release key, or it was changed after signing" },
        { "the release's index offered as its archive", { "--install-update", release.index.string() }, 4,
            release.index.string() + " is signed, but not as a release archive of Tovrek (its signature says \"Tovrek "
                + next_version + " linux-x86_64 " + release.index.filename().string() + "\")" },
        { "the running version", { "--install-update", signed_copy("same.tar.gz", release_comment(current_version)).string() },
            5, (folder / "same.tar.gz").string() + " holds version " + current_version + ", the version that runs now" },
        { "an older version", { "--install-update", signed_copy("older.tar.gz", release_comment("0.0.1")).string() }, 5,
            (folder / "older.tar.gz").string() + " holds version 0.0.1, older than the running " + current_version
                + ": only a newer version is installed" },
        { "another platform",
            { "--install-update", signed_copy("arm.tar.gz", release_comment(next_version, "linux-aarch64")).string() }, 6,
            (folder / "arm.tar.gz").string() + " is a release for linux-aarch64, and this copy of Tovrek runs on linux-x86_64" },
        { "a version the archive does not hold",
            { "--install-update", signed_copy("inflated.tar.gz", release_comment("99.0.0")).string() }, 8,
            "The update could not be installed: the release describes itself as version " + next_version + ", not 99.0.0." },
    };

    EnginePage page(bundle, shown_page);
    bool described = false;
    for (auto const& c : cases) {
        if (c.describe_first && !described) {
            describe(bundle);
            described = true;
        }
        // Taken after describe(), whose own change must not count against the install.
        auto before = listing(bundle);
        AppRun install(bundle, page.environment(), Group::Shared, std::nullopt, c.arguments);
        auto status = install.wait_exit(60s);
        ASSERT_TRUE(status) << c.what << ": still running\n" << story(page, install);
        // A death by signal fails here as well. The number printed is the raw wait status: exit
        // status 4 appears as 1024.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status)
            << c.what << ": status " << *status << "\n" << story(page, install);
        auto errors = install.lines(AppRun::Stream::Err);
        ASSERT_EQ(errors.size(), 1u) << c.what << "\n" << story(page, install);
        // Only the beginning is compared, since some messages go on with a detail that the table
        // leaves out.
        EXPECT_TRUE(errors[0].starts_with("tovrek: " + c.message)) << c.what << ": " << errors[0];
        EXPECT_EQ(listing(bundle), before) << c.what;
    }

    // While another copy runs from the bundle, only that one may change it.
    AppRun running(bundle, page.environment());
    // Waiting for the page makes sure the first copy is fully up, and that what its start writes
    // is already in the listing below.
    ASSERT_TRUE(page.wait_for_report("shown", std::nullopt, 45s)) << story(page, running);
    auto before = listing(bundle);
    // The same archive installs in the test above, so the refusal can only come from the running
    // copy.
    AppRun install(bundle, page.environment(), Group::Shared, std::nullopt, { "--install-update", release.archive.string() });
    auto status = install.wait_exit(60s);
    ASSERT_TRUE(status) << story(page, install);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status << "\n" << story(page, install);
    auto errors = install.lines(AppRun::Stream::Err);
    ASSERT_EQ(errors.size(), 1u) << story(page, install);
    EXPECT_EQ(errors[0], "tovrek: another copy of Tovrek runs from " + fs::canonical(bundle.bundle()).string()
        + ": quit it, then install the update again");
    EXPECT_EQ(listing(bundle), before);
    EXPECT_TRUE(same_bytes(bundle.executable(), TOVREK_E2E_APP));
    EXPECT_TRUE(running.running());
}
