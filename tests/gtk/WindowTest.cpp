#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Eventually.h"
#include "FreePort.h"
#include "GtkTestApp.h"

using namespace tovrek;
using namespace tovrek::gtktest;

namespace {

// A window with this title on a plain start page.
TestAppOptions on_start_page(std::string const& title)
{
    TestAppOptions options;
    options.config = test_config(title, false);
    options.assets["index.html"] = "<!doctype html><meta charset=utf-8><title>start</title>";
    return options;
}

bool contains(std::vector<std::string> const& list, std::string const& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}

// target=_blank and window.open reach the new-window hook with their URL, and no window opens for them.
TEST(GtkWindow, NewWindowRequestsAreRefused)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    auto blank = server.url("/blank-target.html");
    auto opened = server.url("/opened.html");
    reports.page("/links.html", "<!doctype html><body style='margin:0'>"
        "<a id=blank target=_blank href='" + blank + "'>blank</a>"
        "<button id=open style='position:fixed;inset:0;width:100%;height:100%'>open</button><script>\n"
        + reports.script() + "document.getElementById('open').onclick = () => report('opened', window.open('" + opened
        + "') === null);\nreport('ready', true);\n</script>");
    auto title = unique_title();
    auto options = on_start_page(title);

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(app.platform().navigate("main", server.url("/links.html")).has_value());
        ASSERT_TRUE(reports.wait("ready"));
        ASSERT_TRUE(app.platform().eval("main", "document.getElementById('blank').click()").has_value());
        EXPECT_TRUE(app.recorder().wait_until([&](Observed const& o) { return contains(o.new_windows, blank); }));

        // window.open needs a user's click to get past the popup rule at all.
        auto window = x11::wait_for_window(title);
        ASSERT_TRUE(window);
        x11::click(*window, 200, 200);
        EXPECT_EQ(reports.wait("opened"), true);
        EXPECT_TRUE(app.recorder().wait_until([&](Observed const& o) { return contains(o.new_windows, opened); }));

        EXPECT_EQ(x11::windows_of_process(::getpid()).size(), 1u);
        EXPECT_FALSE(contains(app.observed().navigations, blank));
    });
    EXPECT_EQ(app.observed().new_windows.size(), 2u);
}

// Every navigation is put to the navigation hook, the ones the framework starts itself included, and a refused
// one leaves the page where it was.
TEST(GtkWindow, NavigationHookDecides)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    reports.page("/allowed.html", "<!doctype html><body><a id=refused href='/refused-link.html'>x</a>"
        "<a id=next href='/next.html'>y</a><iframe src='/refused-frame.html'></iframe><script>\n" + reports.script()
        + "report('allowed', location.href);\n</script>");
    reports.page("/next.html", "<!doctype html><script>\n" + reports.script() + "report('next', location.href);\n</script>");
    reports.page("/refused.html", "<!doctype html><script>\n" + reports.script() + "report('refused', true);\n</script>");
    auto options = on_start_page(unique_title());
    options.allow_navigation = [](std::string const& url) { return url.find("refused") == std::string::npos; };

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        EXPECT_TRUE(app.recorder().wait_until([](Observed const& o) { return contains(o.navigations, "tovrek://localhost/index.html"); }));

        ASSERT_TRUE(app.platform().navigate("main", server.url("/allowed.html")).has_value());
        EXPECT_EQ(reports.wait("allowed"), server.url("/allowed.html"));
        EXPECT_TRUE(app.recorder().wait_until([&](Observed const& o) { return contains(o.navigations, server.url("/refused-frame.html")); }));

        ASSERT_TRUE(app.platform().navigate("main", server.url("/refused.html")).has_value());
        EXPECT_TRUE(app.recorder().wait_until([&](Observed const& o) { return contains(o.navigations, server.url("/refused.html")); }));

        ASSERT_TRUE(app.platform().eval("main", "document.getElementById('refused').click()").has_value());
        EXPECT_TRUE(app.recorder().wait_until([&](Observed const& o) { return contains(o.navigations, server.url("/refused-link.html")); }));

        ASSERT_TRUE(app.platform().eval("main", "document.getElementById('next').click()").has_value());
        EXPECT_EQ(reports.wait("next"), server.url("/next.html"));
    });

    EXPECT_FALSE(reports.has("refused"));
    for (auto const& request : server.requests())
        EXPECT_EQ(request.target.find("refused"), std::string::npos) << request.target;
}

// A page counts as shown only when its load committed and finished without a failure, from a successful answer:
// never an error answer, and never the web view's own error page for an address that refuses the connection (it
// loads at that same address). Each case has an origin of its own; a good page after each one, on another origin,
// marks that all of the case's load events have been seen.
TEST(GtkWindow, OnlyAPageThatReallyLoadedCountsAsShown)
{
    auto answer = [](int status, std::string reason) {
        tovrek::testing::HttpTestServer::Route route;
        route.status = status;
        route.reason = std::move(reason);
        route.body = "<!doctype html><title>" + route.reason + "</title>";
        return route;
    };
    tovrek::testing::HttpTestServer good, broken, missing, marks;
    good.route("/", answer(200, "OK"));
    broken.route("/", answer(500, "Internal Server Error"));
    missing.route("/", answer(404, "Not Found"));
    auto refused = "http://127.0.0.1:" + std::to_string(tovrek::testing::free_port());
    Reports reports(marks);
    struct Case {
        std::string name;
        std::string origin;
        bool shown;
        std::size_t loads; // finished loads it makes: the failed one and the error page's, or the page's own
    };
    std::vector<Case> const cases {
        { "a page answered 200", good.url(""), true, 1 },
        { "a page answered 500", broken.url(""), false, 1 },
        { "a page answered 404", missing.url(""), false, 1 },
        { "an address that refuses the connection", refused, false, 2 },
        { "the start page", "tovrek://localhost", true, 1 },
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        reports.page("/after-" + std::to_string(i) + ".html",
            "<!doctype html><script>\n" + reports.script() + "report('after-" + std::to_string(i) + "', true);\n</script>");

    GtkTestApp app(on_start_page(unique_title()));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return o.pages_shown.size() == 1 && o.page_loads.size() == 1; }))
            << "the start page";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            auto loads = app.observed().page_loads.size();
            ASSERT_TRUE(app.platform().navigate("main", cases[i].origin + (cases[i].origin.starts_with("tovrek") ? "/index.html" : "/")).has_value());
            ASSERT_TRUE(app.recorder().wait_until([&](Observed const& o) { return o.page_loads.size() >= loads + cases[i].loads; }));
            auto after = "after-" + std::to_string(i);
            ASSERT_TRUE(app.platform().navigate("main", marks.url("/" + after + ".html")).has_value());
            ASSERT_TRUE(reports.wait(after));
        }
        // Every mark page shown: every load before them has been seen.
        ASSERT_TRUE(app.recorder().wait_until([&](Observed const& o) {
            return static_cast<std::size_t>(std::count(o.pages_shown.begin(), o.pages_shown.end(), marks.url(""))) == cases.size();
        }));
    });
    auto shown = app.observed().pages_shown;
    ASSERT_FALSE(shown.empty());
    for (auto const& test : cases) {
        // The start page's origin as the web view tells it, which shows once more at the very start.
        bool start_page = test.origin.starts_with("tovrek");
        auto origin = start_page ? shown.front() : test.origin;
        EXPECT_EQ(std::count(shown.begin(), shown.end(), origin), (test.shown ? 1 : 0) + (start_page ? 1 : 0))
            << test.name << " (" << test.origin << "): " << ::testing::PrintToString(shown);
    }
}

// While the next page's answer is awaited, the page that shows is still the one before it: its origin is the
// window's, and a load of it that finishes now counts for that page, not for the address on its way.
TEST(GtkWindow, TheOriginIsThePageShownWhileTheNextOneIsAwaited)
{
    tovrek::testing::HttpTestServer shown, awaited;
    Reports reports(shown);
    reports.page("/page.html", "<!doctype html><script>\n" + reports.script() + "report('ready', true);\n</script>");
    tovrek::testing::HttpTestServer::Route stall;
    stall.stall = true;
    awaited.route("/", stall);

    GtkTestApp app(on_start_page(unique_title()));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(app.platform().navigate("main", shown.url("/page.html")).has_value());
        ASSERT_TRUE(reports.wait("ready"));
        ASSERT_TRUE(app.recorder().wait_until([&](Observed const& o) { return !o.pages_shown.empty() && o.pages_shown.back() == shown.url(""); }));
        ASSERT_TRUE(app.platform().navigate("main", awaited.url("/")).has_value());
        ASSERT_TRUE(tovrek::testing::eventually([&] { return !awaited.requests().empty(); }));
        EXPECT_EQ(on_main<std::string>(app.platform(), [&] { return app.platform().page_origin("main"); }), shown.url(""));
    });
}

// Scripts handed over from other threads run in the window's page; a window that does not exist is an error.
TEST(GtkWindow, EvalFromOtherThreads)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    reports.page("/page.html", "<!doctype html><script>\n" + reports.script() + "window.report = report;\nreport('ready', true);\n</script>");
    auto options = on_start_page(unique_title());

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(app.platform().navigate("main", server.url("/page.html")).has_value());
        ASSERT_TRUE(reports.wait("ready"));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&app, t] {
                for (int i = 0; i < 5; ++i) {
                    auto key = "t" + std::to_string(t) + "-" + std::to_string(i);
                    EXPECT_TRUE(app.platform().eval("main", "report('" + key + "', " + std::to_string(i) + ")").has_value());
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(reports.wait("t" + std::to_string(t) + "-" + std::to_string(i)), i);
        EXPECT_FALSE(app.platform().eval("other", "1").has_value());
        EXPECT_FALSE(app.platform().navigate("other", "about:blank").has_value());
        EXPECT_TRUE(app.platform().has_window("main"));
        EXPECT_FALSE(app.platform().has_window("other"));
    });
}

// A close request (from the window manager, or from the page through its interface) asks the close hook, which
// may keep the window; once the window has gone, the last-window exit request ends the application.
TEST(GtkWindow, CloseRequestsAskTheHook)
{
    std::atomic<bool> keep_open = true;
    auto title = unique_title();
    auto options = on_start_page(title);
    options.prevent_close = [&] { return keep_open.load(); };

    GtkTestApp app(std::move(options));
    int code = app.run([&](GtkTestApp& app) {
        auto window = x11::wait_for_window(title);
        ASSERT_TRUE(window);
        // Once its page has loaded, as a user sees it: a close sent the moment the window is mapped is at times
        // never delivered as a delete event (1 in 12 under the address sanitizer; a second one always is).
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return !o.page_loads.empty(); }));
        x11::request_close(*window);
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return o.close_requests == 1; }));
        EXPECT_TRUE(app.platform().has_window("main"));

        ASSERT_TRUE(app.platform().eval("main", "window.__tovrek.window.close()").has_value());
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return o.close_requests == 2; }));
        EXPECT_TRUE(app.platform().has_window("main"));
        EXPECT_TRUE(x11::wait_for_window(title, std::chrono::milliseconds(0)));
        EXPECT_TRUE(app.observed().exit_requests.empty());

        keep_open = false;
        x11::request_close(*window);
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return o.exits == 1; }));
        EXPECT_FALSE(app.platform().has_window("main"));
    });
    EXPECT_EQ(code, 0);
    auto observed = app.observed();
    EXPECT_EQ(observed.close_requests, 3);
    ASSERT_EQ(observed.exit_requests.size(), 1u);
    EXPECT_EQ(observed.exit_requests[0], std::nullopt);
    EXPECT_EQ(observed.exits, 1);
}

// An exit request from another thread asks the hook, which may keep the application running; one it lets
// through ends the loop with the code, after the exit hook. Afterwards the loop takes no more tasks.
TEST(GtkLifecycle, ExitRequestsCanBePrevented)
{
    std::atomic<bool> keep_running = true;
    auto options = on_start_page(unique_title());
    options.prevent_exit = [&](std::optional<int>) { return keep_running.load(); };

    GtkTestApp app(std::move(options));
    std::atomic<bool> ran_after = false;
    int code = app.run([&](GtkTestApp& app) {
        app.platform().exit(3);
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return o.exit_requests.size() == 1; }));
        std::atomic<bool> still_running = false;
        ASSERT_TRUE(app.platform().post([&] { still_running = true; }));
        EXPECT_TRUE(app.recorder().wait_until([&](Observed const&) { return still_running.load(); }, 5s));
        EXPECT_EQ(app.observed().exits, 0);

        keep_running = false;
        app.platform().exit(5);
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return o.exits == 1; }));
        ran_after = app.platform().post([] {});
    });
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(ran_after);
    auto observed = app.observed();
    ASSERT_EQ(observed.exit_requests.size(), 2u);
    EXPECT_EQ(observed.exit_requests[0], 3);
    EXPECT_EQ(observed.exit_requests[1], 5);
    EXPECT_EQ(observed.exits, 1);
}

// A set-up hook that fails ends the process at once with the hook's text on standard error.
TEST(GtkLifecycleDeathTest, SetupErrorIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestAppOptions options;
            options.config = test_config(unique_title(), false);
            options.config.windows.clear();
            GtkTestApp app(std::move(options));
            app.run([](GtkTestApp&) {});
        },
        ::testing::ExitedWithCode(101), "fatal error: .*no window configured");
}

// The resource folder is looked up next to the running executable; where there is none, that is an error.
TEST(GtkLifecycle, ResourceDirNeedsTheBundleLayout)
{
    auto options = on_start_page(unique_title());
    GtkTestApp app(std::move(options));
    auto resources = app.platform().resource_dir();
    ASSERT_FALSE(resources.has_value()); // the test program lives in tests/, with no lib/tovrek beside it
    EXPECT_NE(resources.error().find("lib/tovrek"), std::string::npos) << resources.error();
}

// Zoom hot keys are off: Ctrl with +, - or the wheel reaches the page as ordinary input and zooms nothing.
TEST(GtkWindow, ZoomKeysDoNotZoom)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    reports.page("/zoom.html", "<!doctype html><body style='margin:0;height:3000px'><script>\n" + reports.script() + R"js(
        let keys = 0, wheels = 0;
        addEventListener("keydown", e => { if (e.ctrlKey && ["+", "=", "-", "0"].includes(e.key)) keys += 1; });
        addEventListener("wheel", e => { if (e.ctrlKey) wheels += 1; }, { passive: true });
        window.measure = key => report(key, { width: innerWidth, ratio: devicePixelRatio, keys, wheels });
        measure("before");
    )js" + "</script>");
    auto title = unique_title();
    auto options = on_start_page(title);

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(app.platform().navigate("main", server.url("/zoom.html")).has_value());
        auto before = reports.wait("before");
        ASSERT_TRUE(before);
        auto window = x11::wait_for_window(title);
        ASSERT_TRUE(window);
        x11::click(*window, 300, 300); // focus into the page
        x11::press_key(*window, "ctrl+plus ctrl+plus ctrl+equal ctrl+minus ctrl+minus ctrl+minus ctrl+0");
        auto command = "xdotool mousemove --window " + std::to_string(*window) + " 300 300 keydown ctrl click 4 click 4 click 5 keyup ctrl >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        ASSERT_TRUE(app.platform().eval("main", "measure('after')").has_value());
        auto after = reports.wait("after");
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)["keys"], 7);  // the keys reached the page...
        EXPECT_GE((*after)["wheels"], 1);
        EXPECT_EQ((*after)["width"], (*before)["width"]); // ...and nothing zoomed
        EXPECT_EQ((*after)["ratio"], (*before)["ratio"]);
    });
}

// What the window tells the window manager follows its configuration entry: default and minimum size, no
// maximum, the 32 x 32 icon, and no special state (kept above, skipping the task bar, full screen).
TEST(GtkWindow, WindowFollowsItsConfiguration)
{
    auto title = unique_title();
    auto options = on_start_page(title);

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp&) {
        auto window = x11::wait_for_window(title);
        ASSERT_TRUE(window);
        auto description = x11::describe(*window);
        EXPECT_NE(description.find("size 1000x700\n"), std::string::npos) << description;
        EXPECT_NE(description.find("min 900x600\n"), std::string::npos) << description;
        EXPECT_NE(description.find("max none\n"), std::string::npos) << description;
        EXPECT_NE(description.find("icons 32x32\n"), std::string::npos) << description;
        EXPECT_NE(description.find("state \n"), std::string::npos) << description;
    });
}
