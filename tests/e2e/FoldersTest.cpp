#include <fstream>
#include <iterator>

#include "JobStates.h"
#include "ShellTest.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;

namespace {

// The page says what it found stored, then stores more: local storage and a pile in IndexedDB.
constexpr char const* storing_page = R"(<!doctype html><meta charset=utf-8><title>engine page</title>
<script>
const before = localStorage.getItem("kept");
localStorage.setItem("kept", "from an earlier run");
const open = indexedDB.open("pile", 1);
open.onupgradeneeded = () => open.result.createObjectStore("things");
open.onsuccess = () => {
    const done = open.result.transaction("things", "readwrite");
    done.objectStore("things").put(new Uint8Array(200000), Date.now());
    done.oncomplete = () => fetch("/report", { method: "POST", body: JSON.stringify({ found: before }) });
};
</script>)";

std::uintmax_t bytes_under(fs::path const& folder)
{
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (entry->is_regular_file(error))
            total += entry->file_size(error);
    return total;
}

bool holds_storage(fs::path const& folder)
{
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        auto name = entry->path().filename().string();
        if (name == "webview" || name.find("sqlite") != std::string::npos || name == "storage")
            return true;
    }
    return false;
}

}

class E2eFolders : public ShellTest {
};

// The web view's storage lives in the data home's tovrek/webview, never in the data folder (here the user's image
// folder), starts empty at every run and does not grow from run to run; what an earlier version kept goes, and the
// cache moves once to the cache home's tovrek/.
TEST_F(E2eFolders, WebViewStorageStaysInTheAppsOwnFolderAndStartsEmpty)
{
    auto& bundle = make_bundle(fixture_engine_script());
    write_file(bundle.root() / "jobs.json", idle);
    write_file(bundle.root() / "page.html", storing_page);
    auto images = bundle.root() / "images";
    fs::create_directories(images);
    auto old_storage = bundle.home() / ".local/share/app.tovrek.desktop";
    auto old_cache = bundle.home() / ".cache/app.tovrek.desktop";
    fs::create_directories(old_storage);
    fs::create_directories(old_cache);
    std::ofstream(old_storage / "kept-by-an-earlier-version") << "storage";
    auto record = bundle.root() / "engine-record.json";
    std::map<std::string, std::string> const env {
        { "FIXTURE_JOBS_FILE", (bundle.root() / "jobs.json").string() },
        { "FIXTURE_PAGE_FILE", (bundle.root() / "page.html").string() },
        { "FIXTURE_RECORD", record.string() },
        { "GS_DATA_DIR", unset_variable },
        { "GS_OUTPUT_DIR", images.string() },
    };
    auto found = [&]() -> std::optional<nlohmann::json> {
        auto seen = read_json(record);
        if (seen)
            for (auto const& report : seen->value("reports", nlohmann::json::array()))
                if (report.contains("found"))
                    return report["found"];
        return std::nullopt;
    };
    auto data = bundle.home() / ".local/share/tovrek";
    auto storage = data / "webview";
    // Once the last start's pile is removed, only the folder in use is there.
    auto settled = [&] {
        return eventually([&] { return std::distance(fs::directory_iterator(data), fs::directory_iterator()) == 1; });
    };

    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        fs::remove(record);
        auto& run = launch(bundle, env);
        auto window = x11::find_window(window_title);
        ASSERT_TRUE(window);
        ASSERT_TRUE(eventually([&] { return found().has_value(); })) << "the page did not store";
        EXPECT_EQ(found(), nlohmann::json()) << "the page found storage of an earlier run";
        x11::press_key(*window, "ctrl+q");
        EXPECT_TRUE(exited_with(run.wait_exit(20s), 0));

        EXPECT_FALSE(holds_storage(images)) << "the web view stored into the image folder";
        EXPECT_TRUE(settled()) << "the earlier storage is still there";
        EXPECT_FALSE(fs::exists(old_storage));
        EXPECT_EQ(fs::status(storage).permissions(), fs::perms::owner_all);
        EXPECT_GT(bytes_under(data), 0u) << "nothing was stored";
        // What the web engine's databases hold after a run varies with when it last wrote them out, so the pile is
        // shown gone by a file of the last run's among what it stored, not by comparing sizes.
        if (run_number == 1)
            std::ofstream(storage / "left-by-the-first-run") << std::string(100000, 'x');
        else
            EXPECT_FALSE(fs::exists(storage / "left-by-the-first-run")) << "the storage grows with each start";
    }
    EXPECT_TRUE(fs::is_directory(bundle.home() / ".cache/tovrek"));
    EXPECT_FALSE(fs::exists(old_cache));
}
