#include <gtest/gtest.h>

#include "AppRun.h"
#include "EnginePage.h"
#include "Release.h"
#include "ScratchDir.h"

using namespace tovrek::e2e;
using tovrek::testing::HttpTestServer;
using nlohmann::json;

namespace {

// The engine page calls every command it has and a few it has not, then puts three frames on itself: one of its
// own origin, one sandboxed (an opaque origin), one from "localhost" on the engine's port.
constexpr char const* commands_page = R"(<script>
    window.addEventListener("tovrek-update", () => report("update", window.__tovrekUpdate));
    const invoke = (name) => window.__tovrek.invoke(name);
    (async () => {
        await settle("print", invoke("print_window"));
        await settle("print-again", invoke("print_window"));
        await settle("check", invoke("tovrek_check_update"));
        await settle("restart", invoke("tovrek_restart_to_update"));
        await settle("unknown", invoke("tovrek_quit_now"));
        await settle("listen", window.__tovrek.listen("sidecar-failed", () => {}));
        const frames = [["same", "", null], ["sandboxed", "", "allow-scripts"],
                        ["cross", "http://localhost:" + location.port, null]];
        for (const [tag, origin, sandbox] of frames) {
            const frame = document.createElement("iframe");
            if (sandbox)
                frame.setAttribute("sandbox", sandbox);
            frame.src = origin + "/static/frame.html?" + tag;
            document.body.append(frame);
        }
    })();
</script>)";

// A frame gets no page interface; it calls the command channel itself.
constexpr char const* frame_page = R"(<!doctype html><script>
    const tag = location.search.slice(1);
    const tell = (value) => fetch("/report", { method: "POST", mode: "no-cors",
        body: JSON.stringify({ key: "frame-" + tag, seq: 0, value }) });
    fetch("tovrek-ipc://localhost/invoke", { method: "POST", headers: { "Tovrek-Call": "1" },
        body: JSON.stringify({ name: "tovrek_check_update", args: null }) })
        .then(response => response.text().then(body => tell({ status: response.status, body, api: typeof window.__tovrek })),
              error => tell({ failed: String(error) }));
</script>)";

json resolved(json value)
{
    return { { "resolved", std::move(value) } };
}

json rejected(json value)
{
    return { { "rejected", std::move(value) } };
}

// What the page reported under the key, or a text saying it did not.
json answer(EnginePage const& page, std::string const& key)
{
    auto report = page.wait_for_report(key);
    return report ? report->value : json("no report " + key);
}

}

// The engine page on its loopback port reaches the three commands with the documented answers and nothing else;
// its frames are judged by their own origins, and a frame from another address never loads in the window.
TEST(E2eCommands, EnginePageGetsTheThreeCommandsAndNothingElse)
{
    HttpTestServer update_server(TOVREK_E2E_UPDATE_PORT);
    tovrek::testing::ScratchDir statements("tovrek-e2e-statement");
    serve_nothing_newer(update_server, statements.path());

    TestBundle bundle(fixture_engine());
    EnginePage page(bundle, commands_page, { { "frame.html", frame_page } });
    describe(bundle);
    AppRun app(bundle, page.environment());

    // print_window resolves with null, also when the panel cannot open because one is open already.
    auto print = page.wait_for_report("print", std::nullopt, 45s);
    ASSERT_TRUE(print) << "the engine page did not report";
    EXPECT_EQ(print->value, resolved(nullptr));
    auto panel = x11::find_window("Print");
    EXPECT_TRUE(panel) << "no print panel";
    EXPECT_EQ(answer(page, "print-again"), resolved(nullptr));
    EXPECT_TRUE(app.wait_for_line(
        "print: the print panel did not open: a print panel is already open for this window", 5s));
    EXPECT_EQ(app.count_lines("print: "), 1u);
    if (panel) {
        x11::press_key(*panel, "Escape");
        EXPECT_TRUE(eventually([] { return !x11::window_exists("Print"); }));
    }

    // The update commands: a check that finds nothing newer, and a restart with nothing pending.
    EXPECT_EQ(answer(page, "check"), resolved(nullptr));
    EXPECT_EQ(answer(page, "restart"), rejected("No update is ready."));
    EXPECT_TRUE(eventually([&] {
        for (auto& report : page.reports())
            if (report.key == "update" && report.value["lastCheck"].is_object())
                return report.value["lastCheck"]["outcome"] == "current";
        return false;
    })) << "the check's outcome did not reach the page";

    // Anything else is refused by the framework before it reaches the shell, the application events included.
    auto record = page.record();
    ASSERT_TRUE(record);
    std::string port = (*record)["env"].value("PORT", "?");
    std::string origin = "http://127.0.0.1:" + port;
    EXPECT_EQ(answer(page, "unknown"), rejected("not allowed"));
    EXPECT_EQ(answer(page, "listen"), rejected("not allowed"));
    EXPECT_TRUE(app.wait_for_line("a page call was refused: command from " + origin + " in window main", 5s));
    EXPECT_TRUE(app.wait_for_line("a page call was refused: listen from " + origin + " in window main", 5s));

    // Frames: the page's own origin is let through, the sandboxed frame's opaque origin is not.
    auto same = page.wait_for_report("frame-same");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->value, json({ { "status", 200 }, { "body", "null" }, { "api", "undefined" } }));
    auto sandboxed = page.wait_for_report("frame-sandboxed");
    ASSERT_TRUE(sandboxed);
    EXPECT_EQ(sandboxed->value, json({ { "status", 403 }, { "body", "\"not allowed\"" }, { "api", "undefined" } }));
    EXPECT_TRUE(app.wait_for_line("a page call was refused: command from null in window main", 5s));

    // The same page under another address cannot even be shown: the window keeps to 127.0.0.1 and the engine's
    // port, so the "localhost" frame is refused (no user asked for it, so no browser either) and never asks the
    // engine for anything.
    EXPECT_TRUE(app.wait_for_line(
        "link: refused to navigate the window to http://localhost - the user did not ask for it", 10s));
    EXPECT_FALSE(page.wait_for_report("frame-cross", std::nullopt, 1s));
    EXPECT_EQ(page.opened(), std::vector<std::string>());
    auto seen = page.record(); // kept: the loop reads into it
    ASSERT_TRUE(seen);
    for (auto const& request : seen->at("requests"))
        EXPECT_EQ(request["headers"].value("host", "").rfind("localhost", 0), std::string::npos) << request.dump();

    EXPECT_EQ(x11::windows_of(app.pid()), 1u);
}
