/*
 * Checks that state files, the log file and the state folder stay private to the user and are not
 * led astray by what already lies at their paths. A shared table of hostile set-ups plants a pipe,
 * links or a folder at a path, and the tests run reading, writing and preparing a file against it.
 * Each set-up gets its own scratch folder, since it needs a path where nothing exists yet. The
 * remaining tests cover a pipe at the log's path and the permissions of the state folder.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FileBytes.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "framework/Log.h"
#include "framework/StateFile.h"
#include "framework/StateFolder.h"

namespace fs = std::filesystem;
using namespace tovrek::framework;

namespace {

constexpr auto private_file = fs::perms::owner_read | fs::perms::owner_write;

void write_text(fs::path const& file, std::string const& text)
{
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // caller goes on. Opening it truncates, so a second call replaces the earlier content.
    std::ofstream(file, std::ios::binary) << text;
}

// What a user, a stray program or someone with the user's rights may leave at a state file's path.
struct Setup {
    // The name is more than a label: the write test compares it to skip or replace a set-up, so
    // renaming an entry in the table changes what is tested.
    std::string name;
    std::function<void(fs::path const&)> make;
};

// ASSERT_EQ needs a function that returns void and leaves only that function, so a failed mkfifo
// ends the lambda and not the test that called it.
std::vector<Setup> const hostile = {
    { "a named pipe", [](fs::path const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); } },
    { "a link to an endless device", [](fs::path const& at) { fs::create_symlink("/dev/zero", at); } },
    { "a link to a regular file", [](fs::path const& at) {
         // The link's target exists and holds valid JSON, so a refusal can only be about the link
         // itself.
         write_text(at.parent_path() / "elsewhere", "{}");
         fs::create_symlink(at.parent_path() / "elsewhere", at);
     } },
    { "a folder", [](fs::path const& at) { fs::create_directory(at); } },
};

}

// Each of these would hang a start (a pipe), feed it without end (a device) or redirect it (a link); each is
// refused at once with a reason instead.
TEST(StateFile, ReadsOnlyARegularFileWithinItsSize)
{
    for (auto const& setup : hostile) {
        SCOPED_TRACE(setup.name);
        tovrek::testing::ScratchDir scratch("tovrek-state-file");
        auto file = scratch / "window.json";
        setup.make(file);
        auto read = read_state_file(file, 1024);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(file.string() + ": ")) << read.error();
    }

    tovrek::testing::ScratchDir scratch("tovrek-state-file");
    auto file = scratch / "window.json";
    // Success with an empty optional stands for a missing file, which callers must tell apart from
    // an error.
    auto nothing = read_state_file(file, 1024);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(*nothing, std::nullopt) << "no file is nothing saved, not a failure";
    // The limit is inclusive: 1024 bytes are returned whole, while 1025 are refused and not cut
    // short.
    write_text(file, std::string(1024, 'x'));
    auto whole = read_state_file(file, 1024);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, std::string(1024, 'x'));
    write_text(file, std::string(1025, 'x'));
    auto too_large = read_state_file(file, 1024);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), file.string() + ": is larger than 1024 bytes");
}

// Whatever was at the temporary name, nothing is written through it, and the file that arrives is the user's alone.
TEST(StateFile, WritesThroughAFreshPrivateTemporaryFile)
{
    for (auto const& setup : hostile) {
        if (setup.name == "a folder")
            continue; // left alone: the write then fails
        SCOPED_TRACE(setup.name);
        tovrek::testing::ScratchDir scratch("tovrek-state-file");
        auto file = scratch / "window.json";
        auto victim = scratch / "victim";
        write_text(victim, "precious");
        // The table's own set-up links to a file it creates itself. Linking to `victim` lets the
        // test see whether the write went through the link and changed the target.
        if (setup.name == "a link to a regular file")
            fs::create_symlink(victim, fs::path(file.string() + ".tmp"));
        else
            setup.make(file.string() + ".tmp");

        auto written = write_state_file(file, "{\"main\":{}}");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(tovrek::testing::read_bytes(file), "{\"main\":{}}");
        EXPECT_EQ(fs::status(file).permissions(), private_file);
        EXPECT_EQ(tovrek::testing::read_bytes(victim), "precious");
        // symlink_status looks at the link and not its target, so even a dangling link left at the
        // temporary name would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
    }
}

TEST(StateFile, APrivateFileIsMadeSoOrRefused)
{
    for (auto const& setup : hostile) {
        SCOPED_TRACE(setup.name);
        tovrek::testing::ScratchDir scratch("tovrek-state-file");
        auto file = scratch / "tovrek.log";
        setup.make(file);
        // Unlike in the write test, the folder is included here: all four set-ups must be refused.
        EXPECT_FALSE(prepare_private_file(file));
    }

    tovrek::testing::ScratchDir scratch("tovrek-state-file");
    auto created = scratch / "new.log";
    ASSERT_TRUE(prepare_private_file(created));
    EXPECT_EQ(fs::status(created).permissions(), private_file);
    auto open = scratch / "open.log";
    write_text(open, "kept\n");
    // The file starts out readable by group and others (0644). Preparing it must narrow that to
    // 0600 without truncating, since a log keeps its earlier lines.
    fs::permissions(open, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(prepare_private_file(open));
    EXPECT_EQ(fs::status(open).permissions(), private_file);
    EXPECT_EQ(tovrek::testing::read_bytes(open), "kept\n");
}

// A pipe at the log's path leaves the log on its main destination at once, with the reason.
TEST(StateFile, APipeAtTheLogFileLeavesTheMainDestination)
{
    tovrek::testing::ScratchDir scratch("tovrek-state-file");
    auto file = scratch / "tovrek.log";
    // Nobody reads from this pipe, so a plain blocking open for writing would wait forever; the
    // test finishes only if the pipe is recognised without that.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto main = std::make_shared<tovrek::testing::LogCapture::Sink>();
    auto opened = tovrek::log::init_with_file(main, file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), file.string() + ": is not a regular file");
    // The log set-up outlasts this test, so logging is moved off the sink made here before the
    // test ends.
    tovrek::log::init_with_sink(std::make_shared<tovrek::testing::LogCapture::Sink>());
}

TEST(StateFile, TheStateFolderIsMadePrivateWhoeverMadeIt)
{
    tovrek::testing::ScratchDir scratch("tovrek-state-file");
    auto folder = scratch / "tovrek-state-test";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    ::setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    // The variable is process-wide, so it is set for this one call and removed before the
    // assertions, which may leave the test early.
    auto ensured = ensure_state_folder("tovrek-state-test");
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_TRUE(ensured) << ensured.error();
    // A folder needs the execute bit to be entered, so private means 0700 here and not the 0600
    // used for files.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
}
