#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "BundleTree.h"
#include "ScratchDir.h"

namespace fs = std::filesystem;
using tovrek::testing::read_text;
using tovrek::testing::ScratchDir;
using tovrek::testing::write_tree_file;

namespace {

// Makes text one literal word for the shell. Inside single quotes only a single quote is special,
// so it closes the string, adds an escaped quote and opens the string again: it's becomes
// 'it'\''s'. One home below holds a dollar and a backtick, which the shell would otherwise expand
// before the script starts.
std::string quoted(std::string const& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

struct ScriptRun {
    // Stays -1 when the pipe cannot be opened, so a run that never started does not pass for exit
    // code 0.
    int status = -1;
    std::string output; // standard output and error
};

ScriptRun run_script(fs::path const& script, fs::path const& home)
{
    auto command = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u GS_DATA_DIR -u GS_OUTPUT_DIR HOME=" + quoted(home.string()) + " " + quoted(script.string()) + " 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
        run.output.append(buffer, read);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A folder that is missing or cannot be opened gives an empty set instead of an exception, because
// the iterator gets an error code. Names that start with a dot are included, which the update
// leftovers case relies on.
std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// A bundle with what the install scripts use: the shell, the entry they copy, one icon of each of two sizes.
fs::path make_bundle(fs::path const& folder, std::string const& icon_text)
{
    auto bundle = folder / "Tovrek";
    write_tree_file(bundle / "bin/tovrek", "#!/bin/sh\necho 'Tovrek 2.6.0'\n", 0755);
    write_tree_file(bundle / "lib/tovrek/bundle.json", "{}");
    fs::create_directories(bundle / "share/applications");
    // Overwriting is needed because KnowsTheIconsItWroteEarlier builds a bundle on top of the
    // installed one, where this file already exists.
    fs::copy_file(TOVREK_SOURCE_DIR "/packaging/tovrek.desktop", bundle / "share/applications/tovrek.desktop",
        fs::copy_options::overwrite_existing);
    // The size is part of the content, so "new icon" gives "new icon 32x32" and "new icon
    // 128x128", and a test can tell which file was installed.
    for (auto size : { "32x32", "128x128" })
        write_tree_file(bundle / "share/icons/hicolor" / size / "apps/tovrek.png", icon_text + " " + size);
    for (auto script : { "install", "uninstall" })
        fs::copy_file(fs::path(TOVREK_SOURCE_DIR "/packaging") / script, bundle / script, fs::copy_options::overwrite_existing);
    return bundle;
}

struct Places {
    fs::path home;
    fs::path lib;
    fs::path entry;
    fs::path icon; // the 32x32 one
    fs::path launcher;
};

Places places_for(fs::path const& home)
{
    // The values are matched to the fields by position and are all paths, so a changed field order
    // would still compile and check the wrong files.
    return { home, home / ".local/lib/tovrek", home / ".local/share/applications/tovrek.desktop",
        home / ".local/share/icons/hicolor/32x32/apps/tovrek.png", home / ".local/bin/tovrek" };
}

}

// What the installer writes and refuses, case by case. Refused cases leave every file they found as it was and
// install nothing; installed ones write an entry the desktop accepts, and uninstall takes it all away again.
TEST(Installer, EscapesWhatItWritesAndNeverTakesOverAnotherProgramsFiles)
{
    // One row of the table. The runner calls before once the home exists, then installs, then
    // compares with refusal, and calls check while the installed files are still there.
    struct Case {
        std::string name;
        std::string home;                          // below the scratch folder
        std::function<void(Places const&)> before; // what is there already
        std::string refusal;                       // empty: the install goes through
        std::function<void(Places const&)> check;  // afterwards
    };
    auto nothing = [](Places const&) { };
    // The home with a line break carries its own Exec= line, which would become a second key in
    // the desktop entry if the break were written as it is.
    std::vector<Case> const cases {
        { "a plain home", "home", nothing, "", nothing },
        { "a line break in the home folder", "home\nExec=/bin/false", nothing, "line break", nothing },
        { "a percent sign in the home folder", "home 100%", nothing, "",
            [](Places const& at) {
                // In an Exec line a percent sign starts a field code, so a literal one is doubled:
                // 100% becomes 100%%.
                EXPECT_NE(read_text(at.entry).find("home 100%%/.local/lib/tovrek/Tovrek/bin/tovrek\"\n"), std::string::npos);
            } },
        { "quotes, a backslash, a dollar and a backtick in the home folder", "h\"o\\m$e`x'", nothing, "",
            [](Places const& at) {
                // Two layers of escaping add up here. Quoting in Exec puts a backslash before a
                // double quote, backslash, dollar or backtick, and the string value then doubles
                // every backslash. So a double quote ends up with two backslashes before it, one
                // backslash becomes four, and the single quote stays bare.
                EXPECT_NE(read_text(at.entry).find("Exec=\"" + at.home.parent_path().string() + "/h\\\\\"o\\\\\\\\m\\\\$e\\\\`x'/"),
                    std::string::npos) << read_text(at.entry);
            } },
        { "another program's desktop entry", "home",
            [](Places const& at) { write_tree_file(at.entry, "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n"); },
            "is not Tovrek's desktop entry",
            [](Places const& at) { EXPECT_EQ(read_text(at.entry), "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n"); } },
        { "a desktop entry that is a link", "home",
            [](Places const& at) {
                write_tree_file(at.home / "elsewhere.desktop", "theirs");
                fs::create_directories(at.entry.parent_path());
                fs::create_symlink(at.home / "elsewhere.desktop", at.entry);
            },
            "is not Tovrek's desktop entry",
            [](Places const& at) {
                // Checks both the link and its target: writing through the link would change the
                // other file, and replacing it would lose the link.
                EXPECT_TRUE(fs::is_symlink(at.entry));
                EXPECT_EQ(read_text(at.home / "elsewhere.desktop"), "theirs");
            } },
        { "another program's icon", "home", [](Places const& at) { write_tree_file(at.icon, "their icon"); },
            "is not Tovrek's icon", [](Places const& at) { EXPECT_EQ(read_text(at.icon), "their icon"); } },
        { "an icon that is a link", "home",
            [](Places const& at) {
                write_tree_file(at.home / "precious.png", "precious");
                fs::create_directories(at.icon.parent_path());
                fs::create_symlink(at.home / "precious.png", at.icon);
            },
            "is not Tovrek's icon", [](Places const& at) { EXPECT_EQ(read_text(at.home / "precious.png"), "precious"); } },
        { "another program's launcher", "home", [](Places const& at) { write_tree_file(at.launcher, "#!/bin/sh\n", 0755); },
            "is not Tovrek's launcher", [](Places const& at) { EXPECT_EQ(read_text(at.launcher), "#!/bin/sh\n"); } },
        { "what an update left beside an installed copy", "home",
            [](Places const& at) {
                // The installed copy reports 2.7.0 and the bundle 2.6.0, so this case also expects
                // an install to replace a higher version.
                write_tree_file(at.lib / "Tovrek/bin/tovrek", "#!/bin/sh\necho 'Tovrek 2.7.0'\n", 0755);
                write_tree_file(at.lib / ".Tovrek.previous/bin/tovrek", "#!/bin/sh\necho 'Tovrek 2.5.0'\n", 0755);
                write_tree_file(at.lib / ".Tovrek.started", "starts 2\n");
                write_tree_file(at.lib / ".Tovrek.rejected", "2.6.0\n");
                // Names the half-written update folder that the next line creates.
                write_tree_file(at.lib / ".Tovrek.swap", ".Tovrek.update-abc\n1 2\n");
                write_tree_file(at.lib / ".Tovrek.update-abc/bin/tovrek", "half");
                for (auto name : { ".Tovrek.download", ".Tovrek.download.record", ".Tovrek.ready", ".Tovrek.ready.record" })
                    write_tree_file(at.lib / name, "an update's download");
            },
            "", [](Places const& at) { EXPECT_EQ(names_in(at.lib), std::set<std::string> { "Tovrek" }); } },
    };

    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        ScratchDir scratch("tovrek-installer");
        auto source = make_bundle(scratch / "download", "new icon");
        auto at = places_for(scratch / test.home);
        fs::create_directories(at.home);
        test.before(at);
        auto installed_before = fs::exists(at.lib / "Tovrek");

        auto run = run_script(source / "install", at.home);
        if (!test.refusal.empty()) {
            EXPECT_NE(run.status, 0) << run.output;
            EXPECT_NE(run.output.find(test.refusal), std::string::npos) << run.output;
            EXPECT_EQ(fs::exists(at.lib / "Tovrek"), installed_before) << "a bundle was installed";
            test.check(at);
            continue;
        }
        // A failed ASSERT leaves the whole test, so later cases do not run. The refusal branch
        // uses EXPECT and goes on to the next case.
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(read_text(at.lib / "Tovrek/bin/tovrek"), read_text(source / "bin/tovrek"));
        EXPECT_EQ(read_text(at.icon), "new icon 32x32");
        // The path is quoted because some homes hold spaces and quotes. A missing
        // desktop-file-validate also gives a nonzero status and fails here.
        EXPECT_EQ(std::system(("desktop-file-validate " + quoted(at.entry.string())).c_str()), 0) << read_text(at.entry);
        test.check(at);

        // Uses the installed copy of the script, which therefore has to remove the folder it is
        // running from.
        auto removed = run_script(at.lib / "Tovrek/uninstall", at.home);
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_FALSE(fs::exists(at.lib));
        // symlink_status looks at the link itself. Plain exists follows it, so a link left
        // dangling after the bundle is gone would wrongly count as removed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at.entry)));
        EXPECT_FALSE(fs::exists(at.icon));
        EXPECT_FALSE(fs::exists(fs::symlink_status(at.launcher)));
    }
}

// An icon that an earlier install wrote is Tovrek's even when the bundle that wrote it has been updated since (its
// icon changed): a new install replaces it, and uninstall removes it. One that was changed after the install is not.
TEST(Installer, KnowsTheIconsItWroteEarlier)
{
    ScratchDir scratch("tovrek-installer");
    auto at = places_for(scratch / "home");
    fs::create_directories(at.home);
    auto first = make_bundle(scratch / "first", "first icon");
    ASSERT_EQ(run_script(first / "install", at.home).status, 0);
    // An update replaced the installed bundle, icons and all.
    make_bundle(at.lib, "updated icon");

    // At this point three texts differ: the icon in place says "first icon", the installed bundle
    // "updated icon" and the new bundle "second icon". Comparing the icon with either bundle
    // cannot show who wrote it.
    auto second = make_bundle(scratch / "second", "second icon");
    auto run = run_script(second / "install", at.home);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_text(at.icon), "second icon 32x32");

    write_tree_file(at.icon, "changed by hand");
    // The same bundle installed a moment ago, so only the edited icon can account for the refusal.
    run = run_script(second / "install", at.home);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("is not Tovrek's icon"), std::string::npos) << run.output;
    EXPECT_EQ(read_text(at.icon), "changed by hand");
}

// Uninstall keeps what Tovrek keeps for the user and names each of those folders that exists, with one command that
// removes them too; with none of them there, it names none.
TEST(Installer, UninstallNamesTheFoldersItKeeps)
{
    ScratchDir scratch("tovrek-installer");
    auto at = places_for(scratch / "home");
    fs::create_directories(at.home);
    auto bundle = make_bundle(scratch / "bundle", "icon");
    std::vector<std::pair<fs::path, std::string>> const kept {
        { at.home / ".local/share/tovrek", "its data folder, with the web view's storage in webview/" },
        { at.home / ".cache/tovrek", "the web view's cache" },
        { at.home / ".local/state/tovrek", "the log and the window's size and place" },
    };

    ASSERT_EQ(run_script(bundle / "install", at.home).status, 0);
    auto run = run_script(at.lib / "Tovrek/uninstall", at.home);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("kept"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("rm -rf"), std::string::npos) << run.output;

    ASSERT_EQ(run_script(bundle / "install", at.home).status, 0);
    std::string removal = "uninstall: to remove them too: rm -rf";
    for (auto const& [folder, what] : kept) {
        write_tree_file(folder / "something", "kept");
        removal += " " + folder.string();
    }
    run = run_script(at.lib / "Tovrek/uninstall", at.home);
    ASSERT_EQ(run.status, 0) << run.output;
    for (auto const& [folder, what] : kept) {
        EXPECT_NE(run.output.find("uninstall: kept " + folder.string() + " (" + what + ")\n"), std::string::npos)
            << run.output;
        EXPECT_TRUE(fs::is_regular_file(folder / "something"));
    }
    EXPECT_NE(run.output.find(removal + "\n"), std::string::npos) << run.output;
}
