// What a page may do without the user: no file saved or replaced, no browser started, no way off its own page.
// Each test lets the engine page try, in the real window, and then acts as the user would.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AppRun.h"
#include "EnginePage.h"
#include "FileBytes.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using nlohmann::json;
using tovrek::testing::read_bytes;

namespace {

constexpr char const* crash_line = "the page in the window stopped working";

// Every file in the folder with its content.
std::map<std::string, std::string> folder_contents(fs::path const& folder)
{
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_bytes(entry.path());
    return files;
}

// The page reports where the elements the test clicks are, once it has loaded.
constexpr char const* layout_script = R"(<script>
    window.addEventListener("load", () => {
        const layout = { ratio: window.devicePixelRatio };
        for (const element of document.querySelectorAll("[data-click]")) {
            const box = element.getBoundingClientRect();
            layout[element.id] = { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
        }
        report("layout", layout);
    });
</script>
<style> a, button { display: block; margin: 16px; padding: 12px; font-size: 20px; width: 240px; } </style>)";

// Clicks the element the page named in its layout report.
class PageClicker {
public:
    PageClicker(EnginePage const& page)
    {
        auto layout = page.wait_for_report("layout", std::nullopt, 45s);
        if (!layout)
            return;
        m_layout = layout->value;
        m_window = x11::find_window("Tovrek");
    }
    bool ready() const { return m_window && m_layout.value("ratio", 0) == 1; }
    unsigned long window() const { return *m_window; }
    void click(std::string const& id) const
    {
        auto const& point = m_layout[id];
        x11::click(*m_window, point["x"].get<int>(), point["y"].get<int>());
    }

private:
    json m_layout;
    std::optional<unsigned long> m_window;
};

// A page that tries to save files by itself as soon as it loads: links with a download name clicked by script (one
// over a file the user has, one a desktop entry) and a frame that loads a server's attachment of the same name.
// Two links the user may click save files of their own.
std::string const downloading_page = std::string(layout_script) + R"(
<a id="save-new" data-click download="saved.txt">save a new file</a>
<a id="save-existing" data-click download="precious.txt">save over a file</a>
<script>
    const blobLink = (name, text) => {
        const link = document.createElement("a");
        link.download = name;
        link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
        return link;
    };
    document.getElementById("save-new").href = URL.createObjectURL(new Blob(["chosen by the user\n"]));
    const clicks = {};
    for (const id of ["save-new", "save-existing"])
        document.getElementById(id).addEventListener("click", () => report(id + " clicked " + (clicks[id] = (clicks[id] || 0) + 1), true));
    document.getElementById("save-existing").href = URL.createObjectURL(new Blob(["replaced by the user\n"]));
    window.addEventListener("load", () => {
        blobLink("precious.txt", "overwritten by a script\n").click();
        blobLink("../.config/autostart/evil.desktop", "[Desktop Entry]\n").click();
        const frame = document.createElement("iframe");
        frame.src = "/attachment/precious.txt";
        document.body.append(frame);
        setTimeout(() => { location.href = "/attachment/second.txt"; }, 200);
    });
</script>)";

// Fifty frames and the page itself head for the web at load; one link the user clicks.
std::string const browsing_page = std::string(layout_script) + R"(
<a id="web" data-click href="https://example.com/clicked?x=1">a web link</a>
<button id="probe" data-click>still here?</button>
<script>
    document.getElementById("probe").addEventListener("click", () => report("probe", location.href));
    for (let i = 0; i < 50; ++i) {
        const frame = document.createElement("iframe");
        frame.src = "https://example.org/frame/" + i;
        document.body.append(frame);
    }
    setTimeout(() => { location.href = "https://example.net/by-script"; }, 100);
</script>)";

// The page tries to show the start page, and then follows an engine address that redirects to a local file; the
// user clicks a link to the same redirect.
std::string const leaving_page = std::string(layout_script) + R"(
<a id="redirect" data-click href="/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd">a link that redirects to a file</a>
<button id="probe" data-click>still here?</button>
<script>
    document.getElementById("probe").addEventListener("click", () => report("probe", location.href));
    window.addEventListener("load", () => {
        location.href = "tovrek://localhost/index.html";
        setTimeout(() => { location.href = "/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd"; }, 300);
        setTimeout(() => report("tried", true), 1500);
    });
</script>)";

class E2eHostilePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The user's download folder, as the desktop's folder settings name it, with a file of theirs in it.
        fs::create_directories(downloads());
        fs::create_directories(m_bundle.home() / ".config");
        std::ofstream(m_bundle.home() / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        std::ofstream(downloads() / "precious.txt") << "the user's own\n";
    }

    void TearDown() override
    {
        if (HasFailure() && m_app)
            for (auto const& line : m_app->lines())
                std::cerr << "  | " << line << '\n';
    }

    fs::path downloads() const { return m_bundle.home() / "Downloads"; }

    AppRun& start(EnginePage const& page)
    {
        m_app.emplace(m_bundle, page.environment());
        return *m_app;
    }

    // The page's own attempts to save are over (the last one is a navigation it schedules after loading), so that
    // none is still on its way when the user clicks.
    void wait_until_the_page_gave_up(AppRun& app, EnginePage const& page) const
    {
        ASSERT_TRUE(app.wait_for_line("link: refused to save a file from blob: - the user did not ask for it"));
        ASSERT_TRUE(eventually([&] { return requests_to(page, "/attachment/precious.txt") == 1
                                         && requests_to(page, "/attachment/second.txt") == 1; }, 10s));
    }

    // A user's click, made again when the page never saw it: one made just as a dialog goes can be lost on its way
    // to the window, as a user's would be. A click the page saw must have its effect.
    static void click_until_seen(PageClicker const& clicker, EnginePage const& page, std::string const& id, int nth)
    {
        auto const seen = id + " clicked " + std::to_string(nth);
        clicker.click(id);
        if (!page.wait_for_report(seen, std::nullopt, 5s))
            clicker.click(id);
        ASSERT_TRUE(page.wait_for_report(seen, std::nullopt, 10s)) << "the page never saw click " << nth << " on " << id;
    }

    std::size_t requests_to(EnginePage const& page, std::string const& path) const
    {
        auto record = page.record();
        if (!record)
            return 0;
        auto const& requests = (*record)["requests"];
        return std::count_if(requests.begin(), requests.end(), [&](json const& r) { return r["path"] == path; });
    }

    TestBundle m_bundle { fixture_engine() };
    std::optional<AppRun> m_app;
};

}

// Saving is the user's: what the page starts by itself writes and replaces nothing; a click asks where, in a save
// dialog that starts in the download folder with the page's name for the file, and writes only once the user says
// so; cancelling it leaves the next click free to save.
TEST_F(E2eHostilePage, OnlyTheUserSavesFilesAndOnlyWhereTheyChoose)
{
    EnginePage page(m_bundle, downloading_page);
    auto& app = start(page);
    PageClicker clicker(page);
    ASSERT_TRUE(clicker.ready()) << "the engine page did not report";
    auto const before = folder_contents(downloads());
    ASSERT_NO_FATAL_FAILURE(wait_until_the_page_gave_up(app, page));

    // A click on a link to save: the dialog asks, and nothing is written while it does or after it is cancelled.
    ASSERT_NO_FATAL_FAILURE(click_until_seen(clicker, page, "save-new", 1));
    auto dialog = x11::find_window("Save File", 10s);
    ASSERT_TRUE(dialog) << "no save dialog";
    EXPECT_EQ(folder_contents(downloads()), before);
    x11::press_key(*dialog, "Escape");
    EXPECT_TRUE(eventually([] { return !x11::window_exists("Save File"); }, 10s));
    EXPECT_EQ(folder_contents(downloads()), before);
    EXPECT_FALSE(fs::exists(m_bundle.home() / ".config/autostart"));
    EXPECT_FALSE(fs::exists(m_bundle.home() / "precious.txt"));

    // A cancelled dialog does not end saving: the next click asks again, and the file goes where the user types.
    fs::create_directories(downloads() / "mine");
    ASSERT_NO_FATAL_FAILURE(click_until_seen(clicker, page, "save-new", 2));
    dialog = x11::find_window("Save File", 10s);
    ASSERT_TRUE(dialog) << "no save dialog after one was cancelled";
    x11::press_key(*dialog, "ctrl+a m i n e slash k e p t period t x t Return");
    EXPECT_TRUE(eventually([&] { return read_bytes(downloads() / "mine/kept.txt") == "chosen by the user\n"; }, 10s));
    EXPECT_TRUE(eventually([] { return !x11::window_exists("Save File"); }, 10s));
    EXPECT_EQ(folder_contents(downloads() / "mine").size(), 1u);
    EXPECT_FALSE(fs::exists(downloads() / "saved.txt"));
    EXPECT_TRUE(app.running());
}

// Saving where the user says, and replacing a file only when the dialog's own question is answered yes.
TEST_F(E2eHostilePage, TheUserSavesWhereTheyChooseAndIsAskedBeforeReplacing)
{
    EnginePage page(m_bundle, downloading_page);
    auto& app = start(page);
    PageClicker clicker(page);
    ASSERT_TRUE(clicker.ready()) << "the engine page did not report";
    auto const before = folder_contents(downloads());
    ASSERT_NO_FATAL_FAILURE(wait_until_the_page_gave_up(app, page));

    // The user takes the name the page gave.
    ASSERT_NO_FATAL_FAILURE(click_until_seen(clicker, page, "save-new", 1));
    auto dialog = x11::find_window("Save File", 10s);
    ASSERT_TRUE(dialog) << "no save dialog";
    x11::press_key(*dialog, "Return");
    EXPECT_TRUE(eventually([&] { return read_bytes(downloads() / "saved.txt") == "chosen by the user\n"; }, 10s));

    // Over an existing file the dialog asks once more; saying no there leaves the file as it was.
    ASSERT_NO_FATAL_FAILURE(click_until_seen(clicker, page, "save-existing", 1));
    dialog = x11::find_window("Save File", 10s);
    ASSERT_TRUE(dialog) << "no save dialog for the existing name";
    x11::press_key(*dialog, "Return");
    // The question is a window of its own over the dialog; the dialog passes keys on to it while it is open.
    ASSERT_TRUE(eventually([&] { return x11::windows_of(app.pid()) == 3; }, 10s)) << "no question before replacing";
    EXPECT_EQ(read_bytes(downloads() / "precious.txt"), "the user's own\n");
    x11::press_key(*dialog, "Escape");
    EXPECT_TRUE(eventually([&] { return x11::windows_of(app.pid()) == 2; }, 10s));
    x11::press_key(*dialog, "Escape");
    EXPECT_TRUE(eventually([] { return !x11::window_exists("Save File"); }, 10s));

    auto after = folder_contents(downloads());
    auto expected = before;
    expected["saved.txt"] = "chosen by the user\n";
    EXPECT_EQ(after, expected);
    EXPECT_EQ(read_bytes(downloads() / "precious.txt"), "the user's own\n");
    EXPECT_FALSE(fs::exists(m_bundle.home() / ".config/autostart"));
    EXPECT_FALSE(fs::exists(m_bundle.home() / "precious.txt"));
    EXPECT_TRUE(app.running());
}

// Frames and scripts heading for the web start no browser and write one log line between them; the user's click on a
// web link still opens it, and the window keeps its page.
TEST_F(E2eHostilePage, OnlyAClickStartsTheBrowser)
{
    EnginePage page(m_bundle, browsing_page);
    auto& app = start(page);
    PageClicker clicker(page);
    ASSERT_TRUE(clicker.ready()) << "the engine page did not report";
    ASSERT_TRUE(app.wait_for_line("the user did not ask for it"));

    clicker.click("web");
    EXPECT_TRUE(eventually([&] { return !page.opened().empty(); }, 10s));
    clicker.click("probe");
    auto probe = page.wait_for_report("probe", std::nullopt, 10s);
    ASSERT_TRUE(probe) << "the page is gone";
    EXPECT_EQ(probe->value.get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << probe->value;

    EXPECT_EQ(page.opened(), std::vector<std::string> { "https://example.com/clicked?x=1" });
    EXPECT_EQ(app.count_lines("the user did not ask for it"), 1u);
    EXPECT_EQ(app.count_lines("link: opened https://example.com in the default browser"), 1u);
}

// Neither the start page's scheme nor a redirect to a local file takes the window off the engine page. Such a redirect
// takes the web process down before the window is asked about it (a fault of the web engine): the page is loaded again,
// the navigation the page started is refused from then on, and the end is not held against the page.
TEST_F(E2eHostilePage, NoNavigationLeavesTheEnginePage)
{
    std::string const redirect = "/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd";
    EnginePage page(m_bundle, leaving_page);
    auto& app = start(page);
    ASSERT_TRUE(app.wait_for_line(
        "link: refused to navigate the window to tovrek://localhost - only the shell shows its own pages", 45s));
    ASSERT_TRUE(page.wait_for_report("tried", std::nullopt, 30s));
    PageClicker clicker(page);
    ASSERT_TRUE(clicker.ready()) << "the engine page did not report";

    clicker.click("probe");
    auto probe = page.wait_for_report("probe", std::nullopt, 10s);
    ASSERT_TRUE(probe) << "the page is gone";
    auto record = page.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(probe->value, "http://127.0.0.1:" + (*record)["env"].value("PORT", "?") + "/");

    EXPECT_TRUE(app.running());
    EXPECT_EQ(requests_to(page, redirect), 1u);
    EXPECT_EQ(app.count_lines(crash_line), 1u);
    EXPECT_EQ(app.count_lines("too often within a minute"), 0u);
    EXPECT_EQ(app.count_lines("the window refuses it until the user acts in the page"), 1u);
    EXPECT_EQ(requests_to(page, "/"), 2u);
}

// A frame the page adds after it loaded is never what the window blames when the web process ends: two kills from
// outside later, the page still goes to its own engine address by itself.
TEST_F(E2eHostilePage, AFrameAddedAfterLoadIsNotBlamedForAKill)
{
    EnginePage page(m_bundle, R"(<script>
    window.addEventListener("load", () => {
        if (window.top !== window)
            return;
        if (sessionStorage.getItem("moved")) {
            report("moved", location.href);
            return;
        }
        // The engine's own address, exactly, in a frame.
        const frame = document.createElement("iframe");
        frame.src = location.origin + "/";
        frame.addEventListener("load", () => report("framed", true));
        document.body.appendChild(frame);
        // The test's signal: the page goes to its own address by itself.
        const poll = setInterval(async () => {
            if ((await fetch("/static/go")).ok) {
                clearInterval(poll);
                sessionStorage.setItem("moved", "1");
                location.href = location.origin + "/";
            }
        }, 200);
    });
</script>)");
    auto& app = start(page);
    auto framed = [&] {
        auto reports = page.reports();
        return std::count_if(reports.begin(), reports.end(), [](auto const& report) { return report.key == "framed"; });
    };
    ASSERT_TRUE(eventually([&] { return framed() == 1; }, 45s)) << "the page never added its frame";
    for (long kill = 1; kill <= 2; ++kill) {
        auto web = children_named(app.pid(), "WebKitWebProces");
        ASSERT_FALSE(web.empty()) << "no web process";
        for (pid_t pid : web)
            ::kill(pid, SIGKILL);
        ASSERT_TRUE(eventually([&] { return framed() == kill + 1; }, 20s)) << "the page did not come back";
    }

    page.add_file("go", "1");
    auto moved = page.wait_for_report("moved", std::nullopt, 10s);
    ASSERT_TRUE(moved) << "the page's navigation to its own address was refused";
    EXPECT_EQ(app.count_lines(crash_line), 2u);
    EXPECT_EQ(app.count_lines("loading it took the page's process down before"), 0u);
}

// A page that sends itself to a redirect off the web from a fresh address each time: one end of the web process
// bars the place, the page keeps trying for half a minute, and the window neither gives up nor loses the page again.
TEST(E2eHostilePageSlow, FreshAddressesToARedirectOffTheWebEndTheProcessAtMostTwice)
{
    TestBundle bundle(fixture_engine());
    EnginePage page(bundle, R"(<script>
    let tick = 0;
    window.addEventListener("load", () => {
        setInterval(() => report("tick", ++tick), 1000);
        setInterval(() => {
            location.href = "/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd&n=" + Date.now() + Math.random();
        }, 250);
    });
</script>)");
    AppRun app(bundle, page.environment());
    ASSERT_TRUE(page.wait_for_report("tick", std::nullopt, 45s));
    std::this_thread::sleep_for(30s); // how long the page keeps at it: the scenario, not a wait for something

    auto ticks = [&] {
        auto reports = page.reports();
        return std::count_if(reports.begin(), reports.end(), [](auto const& report) { return report.key == "tick"; });
    };
    auto before = ticks();
    EXPECT_TRUE(eventually([&] { return ticks() > before; }, 5s)) << "the page is gone";
    EXPECT_TRUE(app.running());
    EXPECT_LE(app.count_lines(crash_line), 2u);
    EXPECT_EQ(app.count_lines("too often within a minute"), 0u);
    if (::testing::Test::HasFailure())
        for (auto const& line : app.lines())
            std::cerr << "  | " << line << '\n';
}
