/*
 * Checks a watch on one file name in a folder against real file system changes. Each test makes
 * its own temporary folder, changes files in it, then waits on the watch's descriptor and asks the
 * watch whether its file was written.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include "support/FileWriteWatch.h"

using namespace tovrek;
namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "tovrek-watch-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable
        // string.
        path = mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
};

void write(fs::path const& file, std::string const& text)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the caller goes on.
    std::ofstream(file) << text;
}

// Whether the watch reports something within a bounded wait, then whether that was the file.
bool reports_write(FileWriteWatch& watch)
{
    pollfd fd { watch.fd(), POLLIN, 0 };
    // Readiness alone proves little, as another file might cause it, so written() decides. With no
    // event the poll gives up after 5000 ms.
    if (::poll(&fd, 1, 5000) != 1)
        return false;
    return watch.written();
}

}

TEST(FileWriteWatch, TellsWhenTheFileIsWrittenOrRenamedIntoPlaceAndNothingElse)
{
    Folder folder;
    FileWriteWatch watch(folder.path, "engine.json");
    ASSERT_GE(watch.fd(), 0);
    EXPECT_FALSE(watch.written());

    write(folder.path / "engine.json", "{}");
    EXPECT_TRUE(reports_write(watch)) << "written in place";
    // The call before this one has already used up the write.
    EXPECT_FALSE(watch.written()) << "told twice";

    write(folder.path / "engine.json.tmp", "{}");
    EXPECT_FALSE(reports_write(watch)) << "another file";
    fs::rename(folder.path / "engine.json.tmp", folder.path / "engine.json");
    EXPECT_TRUE(reports_write(watch)) << "renamed into place";

    write(folder.path / "other.json", "{}");
    fs::remove(folder.path / "engine.json");
    EXPECT_FALSE(reports_write(watch)) << "another file, or a removal";
}

TEST(FileWriteWatch, AFolderThatCannotBeWatchedNeverTells)
{
    Folder folder;
    FileWriteWatch missing(folder.path / "not-yet", "engine.json");
    EXPECT_EQ(missing.fd(), -1);
    EXPECT_FALSE(missing.written());

    // A folder that goes away ends the watch instead of leaving a descriptor that never reports again.
    fs::create_directories(folder.path / "gone");
    FileWriteWatch gone(folder.path / "gone", "engine.json");
    ASSERT_GE(gone.fd(), 0);
    fs::remove_all(folder.path / "gone");
    EXPECT_FALSE(reports_write(gone));
    EXPECT_EQ(gone.fd(), -1);
}
