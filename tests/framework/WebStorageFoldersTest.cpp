/*
 * Checks where the web view's storage and cache live, how storage is emptied at a start, how large
 * a share of the disk it may take, and how folders from an old place are moved. The tests that
 * touch files work in a scratch folder of their own and share no state. A move returns the place
 * to use from then on and an optional report, which is empty when there was nothing to do.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Eventually.h"
#include "ScratchDir.h"
#include "framework/FreshStorage.h"
#include "framework/WebStorageFolders.h"

using namespace tovrek::framework;
namespace fs = std::filesystem;

// Storage gets a webview folder below the app's own, while the cache uses the app's folder
// directly.
TEST(WebStorageFolders, StorageAndCacheInTheAppsOwnFolders)
{
    auto folders = web_storage_folders("/home/u/.local/share", "/home/u/.cache");
    EXPECT_EQ(folders.storage, "/home/u/.local/share/tovrek/webview");
    EXPECT_EQ(folders.cache, "/home/u/.cache/tovrek");
}

// Each start sets aside what the last one stored, and what an earlier version kept, and the folder is private.
TEST(WebStorageFolders, StorageStartsEmptyAndPrivateAndTheOldGoesInTheBackground)
{
    tovrek::testing::ScratchDir scratch;
    auto storage = scratch.path() / "tovrek/webview";
    auto legacy = scratch.path() / "app.tovrek.desktop";
    fs::create_directories(storage / "storage/origin-of-an-earlier-run/IndexedDB");
    std::ofstream(storage / "cookies.sqlite") << "cookies";
    // Opened to group and others (0755) on purpose, so that the permission check below cannot pass
    // merely because the folder was private from the start.
    fs::permissions(storage, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(legacy / "localstorage");
    // Stands for a folder set aside by an earlier start whose removal did not finish; this start
    // has to remove it too.
    fs::create_directories(scratch.path() / "tovrek/webview.discarded-1-0/left-by-a-quit");

    // The second old folder does not exist, and that must not count as a problem: nullopt means
    // there is nothing to report.
    EXPECT_EQ(start_empty(storage, { legacy, scratch.path() / "never-there" }), std::nullopt);
    EXPECT_TRUE(fs::is_directory(storage));
    EXPECT_TRUE(fs::is_empty(storage));
    // Compared for equality, so owner access without any group or other bit: 0755 has become 0700.
    EXPECT_EQ(fs::status(storage).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(legacy));
    // Only the folder itself is left beside it once the background removal is done.
    EXPECT_TRUE(tovrek::testing::eventually([&] {
        return std::distance(fs::directory_iterator(scratch.path() / "tovrek"), fs::directory_iterator()) == 1;
    }));
}

TEST(WebStorageFolders, APagesShareOfTheDiskIsBounded)
{
    std::uintmax_t const gib = 1ull << 30;
    // 64 GiB / 1024 makes the limit per origin 64 MiB.
    EXPECT_DOUBLE_EQ(share_of_volume(storage_per_origin, 64 * gib), 1.0 / 1024);
    // On a volume half as large as the limit the plain quotient would be 2, so the share is capped
    // at 1, the whole volume.
    EXPECT_DOUBLE_EQ(share_of_volume(storage_per_origin, storage_per_origin / 2), 1.0);
    EXPECT_DOUBLE_EQ(share_of_volume(storage_in_total, 0), 1.0 / 4096) << "an unknown volume counts as a terabyte";
}

TEST(WebStorageFolders, OldStorageMovesOnceAndNeverOverTheNewOne)
{
    tovrek::testing::ScratchDir scratch;
    auto old_place = scratch.path() / "share/app.tovrek.desktop";
    // Its parent folder does not exist yet, so the move has to create "data" first.
    auto new_place = scratch.path() / "data/webview";
    fs::create_directories(old_place / "localstorage");
    std::ofstream(old_place / "cookies.sqlite") << "old cookies";

    auto moved = move_old_storage("storage", old_place, new_place);
    EXPECT_EQ(moved.place, new_place);
    // The first argument is the word that names the folder in the report; it does not affect the
    // paths.
    EXPECT_EQ(moved.report, "the web view's storage was moved from " + old_place.string() + " to " + new_place.string());
    EXPECT_FALSE(fs::exists(old_place));
    EXPECT_TRUE(fs::is_directory(new_place / "localstorage"));
    std::ifstream cookies(new_place / "cookies.sqlite");
    std::string text;
    std::getline(cookies, text);
    // The old text shows that the file itself moved, not that an empty one was created in its
    // place.
    EXPECT_EQ(text, "old cookies");

    // Nothing left to move, then an old folder that turns up beside storage already in place: both stay as they are.
    EXPECT_EQ(move_old_storage("storage", old_place, new_place).report, std::nullopt);
    // The old folder is empty this time; moving it over the new one would lose the cookies checked
    // below.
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
    // A regular file in the parent's place makes creating "data/webview" fail whatever rights the
    // user has, which removed permissions would not do for root. The temporary stream closes at
    // the end of the statement, so the file is there before the move.
    std::ofstream(scratch.path() / "data") << "a file where the data folder should be";
    auto new_place = scratch.path() / "data/webview";

    auto moved = move_old_storage("cache", old_place, new_place);
    EXPECT_EQ(moved.place, old_place);
    ASSERT_TRUE(moved.report);
    // Only the beginning is compared, which leaves the wording of the cause open.
    EXPECT_TRUE(moved.report->starts_with("the web view's cache in " + old_place.string() + " could not be moved to "))
        << *moved.report;
    EXPECT_TRUE(fs::is_directory(old_place));
}
