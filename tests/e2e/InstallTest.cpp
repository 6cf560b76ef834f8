#include <csignal>
#include <set>
#include <string>

#include "Command.h"
#include "FileBytes.h"
#include "ShellTest.h"

using namespace tovrek::e2e;
using tovrek::testing::read_bytes;
using tovrek::testing::run_command;
namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

class E2eInstall : public ShellTest {
protected:
    // A bundle as scripts/bundle assembles it, from the test variant of the shell and the fixture engine.
    fs::path assemble(TestBundle const& scratch)
    {
        auto build = scratch.root() / "build";
        fs::create_directories(build);
        fs::copy_file(TOVREK_E2E_APP, build / "tovrek");
        auto bundle = scratch.root() / "download/Tovrek";
        EXPECT_EQ(run_command({ TOVREK_SOURCE_DIR "/scripts/bundle", build.string(), bundle.string() }), 0);
        fs::copy_file(fixture_engine_script(), bundle / "lib/tovrek/resources/app/server.js",
            fs::copy_options::overwrite_existing);
        return bundle;
    }

    // One of the bundle's scripts, run for the scratch home with the default XDG folders.
    static int run_script(TestBundle const& scratch, fs::path const& script)
    {
        return run_command({ "env", "-u", "XDG_DATA_HOME", "HOME=" + scratch.home().string(), script.string() });
    }
};

// Installed for one user from the bundle's own installer: every file where the desktop looks for it, the app
// starts from its launcher and shows its engine page, a second install replaces it while it runs, and uninstall
// removes exactly what install put there and keeps the data folder.
TEST_F(E2eInstall, InstallsForTheUserRunsAndUninstallsKeepingTheData)
{
    auto& scratch = make_bundle(std::nullopt);
    auto source = assemble(scratch);
    ASSERT_TRUE(fs::exists(source / "install") && fs::exists(source / "uninstall"));
    ASSERT_EQ(run_script(scratch, source / "install"), 0);

    auto home = scratch.home();
    auto installed = home / ".local/lib/tovrek/Tovrek";
    auto launcher = home / ".local/bin/tovrek";
    auto entry = home / ".local/share/applications/tovrek.desktop";
    EXPECT_EQ(names_in(home / ".local/lib/tovrek"), std::set<std::string> { "Tovrek" });
    EXPECT_EQ(names_in(installed), names_in(source));
    EXPECT_TRUE(fs::is_regular_file(installed / "bin/tovrek"));
    EXPECT_TRUE(fs::is_symlink(launcher));
    EXPECT_EQ(fs::canonical(launcher), fs::canonical(installed / "bin/tovrek"));
    for (auto size : { "32x32", "128x128", "256x256" })
        EXPECT_TRUE(fs::is_regular_file(home / ".local/share/icons/hicolor" / size / "apps/tovrek.png")) << size;
    auto manual = home / ".local/share/man/man1/tovrek.1";
    EXPECT_EQ(read_bytes(manual), read_bytes(fs::path(TOVREK_SOURCE_DIR) / "packaging/tovrek.1"));

    auto text = read_bytes(entry);
    EXPECT_NE(text.find("\nExec=\"" + installed.string() + "/bin/tovrek\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=tovrek\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nStartupWMClass=Tovrek\n"), std::string::npos) << text;
    EXPECT_EQ(run_command({ "desktop-file-validate", entry.string() }), 0) << text;

    // Started as the desktop would, with the data folder from the XDG rule.
    auto record = scratch.root() / "engine-record.json";
    auto& run = launch(scratch,
        { { "GS_DATA_DIR", "" }, { "FIXTURE_RECORD", record.string() }, { "FIXTURE_WRITE_RECORD", "1" } },
        Group::Shared, launcher);
    auto window = x11::find_window("Tovrek");
    ASSERT_TRUE(window) << "no window titled Tovrek";
    ASSERT_TRUE(eventually([&] {
        auto seen = read_json(record);
        return seen && page_requests(*seen, "/") > 0;
    })) << "the installed app never showed its engine page";
    auto data = home / ".local/share/tovrek";
    EXPECT_TRUE(fs::is_regular_file(data / "engine.json"));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe"), fs::canonical(installed / "bin/tovrek"));

    // Installing again while it runs: replaced whole, and the running copy goes on.
    ASSERT_EQ(run_script(scratch, source / "install"), 0);
    EXPECT_EQ(names_in(home / ".local/lib/tovrek"), std::set<std::string> { "Tovrek" });
    EXPECT_TRUE(run.running());

    ASSERT_EQ(run_script(scratch, installed / "uninstall"), 0);
    EXPECT_FALSE(fs::exists(home / ".local/lib/tovrek"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(launcher)));
    EXPECT_FALSE(fs::exists(entry));
    for (auto size : { "32x32", "128x128", "256x256" })
        EXPECT_FALSE(fs::exists(home / ".local/share/icons/hicolor" / size / "apps/tovrek.png")) << size;
    EXPECT_FALSE(fs::exists(manual));
    EXPECT_TRUE(fs::is_regular_file(data / "engine.json")) << "the data folder went with the app";
    EXPECT_TRUE(run.running());

    x11::request_close(*window);
    EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
}

// Installed by hand over a copy that an unconfirmed update left behind (a kept previous tree, a probation record
// with its starts used up, a rejection): the update state goes with the copy it belonged to, and the next start runs
// the installed version and shows its page instead of rolling it back.
TEST_F(E2eInstall, AnInstallOverAnUnconfirmedUpdateRunsTheInstalledVersion)
{
    auto& scratch = make_bundle(std::nullopt);
    auto source = assemble(scratch);
    auto home = scratch.home();
    auto lib = home / ".local/lib/tovrek";
    ASSERT_EQ(run_script(scratch, source / "install"), 0);
    fs::copy(lib / "Tovrek", lib / ".Tovrek.previous", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(lib / ".Tovrek.started") << "starts 3\n";
    std::ofstream(lib / ".Tovrek.rejected") << "0.0.1\n";

    ASSERT_EQ(run_script(scratch, source / "install"), 0);
    EXPECT_EQ(names_in(lib), std::set<std::string> { "Tovrek" });

    auto record = scratch.root() / "engine-record.json";
    auto& run = launch(scratch, { { "FIXTURE_RECORD", record.string() } }, Group::Shared, home / ".local/bin/tovrek");
    ASSERT_TRUE(eventually([&] {
        auto seen = read_json(record);
        return seen && page_requests(*seen, "/") > 0;
    })) << "the installed app never showed its engine page";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe"), fs::canonical(lib / "Tovrek/bin/tovrek"));
    EXPECT_EQ(run.count_lines("did not show its engine page"), 0u);
    EXPECT_EQ(names_in(lib), std::set<std::string> { "Tovrek" });
    run.signal(SIGTERM);
    EXPECT_TRUE(run.wait_exit(20s));
}

// A launcher of someone else's at ~/.local/bin/tovrek is not overwritten.
TEST_F(E2eInstall, LeavesAForeignLauncherAlone)
{
    auto& scratch = make_bundle(std::nullopt);
    auto source = assemble(scratch);
    auto launcher = scratch.home() / ".local/bin/tovrek";
    fs::create_directories(launcher.parent_path());
    std::ofstream(launcher) << "#!/bin/sh\necho mine\n";
    EXPECT_NE(run_script(scratch, source / "install"), 0);
    EXPECT_EQ(read_bytes(launcher), "#!/bin/sh\necho mine\n");
    EXPECT_FALSE(fs::exists(scratch.home() / ".local/lib/tovrek/Tovrek"));
}

}
