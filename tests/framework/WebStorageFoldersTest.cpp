/*
 * Checks where the web view's storage and cache are placed and how an older storage folder is
 * brought there. The move tests work on real folders and look at three things: the place to use
 * from then on, the optional report, and what is left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ScratchDir.h"
#include "framework/WebStorageFolders.h"

using namespace tovrek::framework;
namespace fs = std::filesystem;

TEST(WebStorageFolders, StorageInTheDataFolderAndCacheNamedAfterTheApp)
{
    // A given data folder holds the storage directly. Without one, the storage goes under the
    // user's data folder, with the app's name in between.
    auto folders = web_storage_folders(fs::path("/srv/gs-data"), "/home/u/.local/share", "/home/u/.cache");
    EXPECT_EQ(folders.storage, "/srv/gs-data/webview");
    EXPECT_EQ(folders.cache, "/home/u/.cache/tovrek");
    EXPECT_EQ(web_storage_folders(std::nullopt, "/home/u/.local/share", "/home/u/.cache").storage,
        "/home/u/.local/share/tovrek/webview");
}

TEST(WebStorageFolders, OldStorageMovesOnceAndNeverOverTheNewOne)
{
    tovrek::testing::ScratchDir scratch;
    auto old_place = scratch.path() / "share/app.tovrek.desktop";
    auto new_place = scratch.path() / "data/webview";
    // A subfolder and a file with content, to show that the whole tree arrives and not just an
    // empty folder.
    fs::create_directories(old_place / "localstorage");
    std::ofstream(old_place / "cookies.sqlite") << "old cookies";

    auto moved = move_old_storage("storage", old_place, new_place);
    EXPECT_EQ(moved.place, new_place);
    EXPECT_EQ(moved.report, "the web view's storage was moved from " + old_place.string() + " to " + new_place.string());
    EXPECT_FALSE(fs::exists(old_place));
    EXPECT_TRUE(fs::is_directory(new_place / "localstorage"));
    std::ifstream cookies(new_place / "cookies.sqlite");
    std::string text;
    std::getline(cookies, text);
    EXPECT_EQ(text, "old cookies");

    // Nothing left to move, then an old folder that turns up beside storage already in place: both stay as they are.
    EXPECT_EQ(move_old_storage("storage", old_place, new_place).report, std::nullopt);
    // Now both places exist. The new one wins and the old one is neither merged nor deleted.
    fs::create_directories(old_place);
    auto kept = move_old_storage("storage", old_place, new_place);
    EXPECT_EQ(kept.place, new_place);
    EXPECT_EQ(kept.report, std::nullopt);
    EXPECT_TRUE(fs::exists(old_place));
    EXPECT_TRUE(fs::exists(new_place / "cookies.sqlite"));
}

TEST(WebStorageFolders, StorageThatCannotMoveIsUsedWhereItIs)
{
    tovrek::testing::ScratchDir scratch;
    auto old_place = scratch.path() / "app.tovrek.desktop";
    fs::create_directories(old_place);
    // A plain file named data makes it impossible to create data/webview. Unlike missing
    // permissions, this also stops a test run as root.
    std::ofstream(scratch.path() / "data") << "a file where the data folder should be";
    auto new_place = scratch.path() / "data/webview";

    auto moved = move_old_storage("cache", old_place, new_place);
    // The old folder is still usable, so it is returned as the place and no stored data is lost
    // from view.
    EXPECT_EQ(moved.place, old_place);
    ASSERT_TRUE(moved.report);
    // Only the beginning is compared; the rest of the message is left open.
    EXPECT_TRUE(moved.report->starts_with("the web view's cache in " + old_place.string() + " could not be moved to "))
        << *moved.report;
    EXPECT_TRUE(fs::is_directory(old_place));
}
