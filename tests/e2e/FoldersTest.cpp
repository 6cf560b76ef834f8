#include <fstream>

#include "JobStates.h"
#include "ShellTest.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;

class E2eFolders : public ShellTest {
};

// The web view's storage moves once from the folder named after the identifier into the data folder's webview/,
// its cache to the cache home's tovrek/, and nothing is made at the old places again.
TEST_F(E2eFolders, WebViewStorageMovesIntoTheDataFolderOnce)
{
    auto& bundle = make_bundle(fixture_engine_script());
    write_file(bundle.root() / "jobs.json", idle);
    auto old_storage = bundle.home() / ".local/share/app.tovrek.desktop";
    auto old_cache = bundle.home() / ".cache/app.tovrek.desktop";
    fs::create_directories(old_storage);
    fs::create_directories(old_cache);
    std::ofstream(old_storage / "kept-by-an-earlier-version") << "storage";

    auto& run = launch(bundle, { { "FIXTURE_JOBS_FILE", (bundle.root() / "jobs.json").string() } });
    auto window = x11::find_window("Tovrek");
    ASSERT_TRUE(window);
    auto storage = bundle.data() / "webview";
    EXPECT_TRUE(eventually([&] { return fs::exists(storage / "kept-by-an-earlier-version"); }));
    EXPECT_TRUE(eventually([&] { return fs::is_directory(bundle.home() / ".cache/tovrek"); }));
    EXPECT_EQ(run.count_lines("the web view's storage was moved from " + old_storage.string() + " to " + storage.string()),
        1u);
    x11::press_key(*window, "ctrl+q");
    EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));
    EXPECT_FALSE(fs::exists(old_storage));
    EXPECT_FALSE(fs::exists(old_cache));
}
