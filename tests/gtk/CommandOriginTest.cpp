#include <gtest/gtest.h>

#include "GtkTestApp.h"

using namespace tovrek;
using namespace tovrek::gtktest;

namespace {

// A page that tries every way in: the page interface, and raw requests that pretend to be what they are not.
std::string probe_page(Reports const& reports, std::string const& frames)
{
    return "<!doctype html><meta charset=utf-8><body>" + frames + "<script>\n" + reports.script() + R"js(
        const raw = (key, init) => fetch("tovrek-ipc://localhost/invoke", init)
            .then(response => response.text().then(text => report(key, { status: response.status, body: text })),
                  error => report(key, { failed: String(error) }));
        report("type", typeof window.__tovrek);
        settle("ping", window.__tovrek.invoke("ping", [1]));
        settle("local-only", window.__tovrek.invoke("local_only"));
        settle("listen", window.__tovrek.listen("sidecar-failed", () => {}));
        settle("close", window.__tovrek.window.close());
        raw("forged", { method: "POST", headers: { "Tovrek-Call": "1", "Origin": "tovrek://localhost" },
                        body: JSON.stringify({ name: "local_only" }) });
        raw("get", { method: "GET", headers: { "Tovrek-Call": "1" } });
        raw("no-marker", { method: "POST", body: JSON.stringify({ name: "ping" }) });
        raw("no-cors", { method: "POST", mode: "no-cors", headers: { "Tovrek-Call": "1" }, body: JSON.stringify({ name: "ping" }) });
    )js" + "</script>";
}

// A frame calls the channel directly (frames get no page interface) and reports what it got.
std::string frame_page(Reports const& reports)
{
    return "<!doctype html><script>\n" + reports.script() + R"js(
        const tag = location.search.slice(1);
        fetch("tovrek-ipc://localhost/invoke", { method: "POST", headers: { "Tovrek-Call": "1" }, body: JSON.stringify({ name: "ping", args: tag }) })
            .then(response => response.text().then(text => report("frame-" + tag, { status: response.status, body: text, api: typeof window.__tovrek })),
                  error => report("frame-" + tag, { failed: String(error) }));
    )js" + "</script>";
}

struct Probe {
    tovrek::testing::HttpTestServer server;
    Reports reports { server };

    Probe()
    {
        std::string port = std::to_string(server.port());
        reports.page("/frame.html", frame_page(reports));
        reports.page("/top.html", probe_page(reports,
            "<iframe src='http://127.0.0.1:" + port + "/frame.html?same'></iframe>"
            "<iframe src='http://localhost:" + port + "/frame.html?cross'></iframe>"
            "<iframe sandbox='allow-scripts' src='http://127.0.0.1:" + port + "/frame.html?sandboxed'></iframe>"));
    }
};

nlohmann::json rejected(std::string const& text)
{
    return { { "rejected", text } };
}

// The status a frame or a raw request got; a report that never came fails the comparison instead of the test run.
nlohmann::json status_of(std::optional<nlohmann::json> const& report)
{
    return report ? report->value("status", nlohmann::json()) : nlohmann::json("no report");
}

}

// The engine-like page on a loopback port gets exactly what the table grants it, by the origin the web engine
// sets: not a forged Origin header, not its frames of other origins or sandboxed ones, nothing without the marker.
TEST(GtkCommandOrigin, LoopbackPageGetsOnlyWhatIsGranted)
{
    Probe probe;
    auto& reports = probe.reports;
    std::string origin = "http://127.0.0.1:" + std::to_string(probe.server.port());
    TestAppOptions options;
    options.config = test_config(unique_title(), true);
    options.assets["index.html"] = "<!doctype html><title>start</title>";

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(app.platform().navigate("main", origin + "/top.html").has_value());
        EXPECT_EQ(reports.wait("type"), "object");
        EXPECT_EQ(reports.wait("ping"), nlohmann::json({ { "resolved", { { "echo", { 1 } } } } }));
        EXPECT_EQ(reports.wait("local-only"), rejected("not allowed"));
        EXPECT_EQ(reports.wait("listen"), rejected("not allowed"));
        EXPECT_EQ(reports.wait("close"), rejected("not allowed"));
        EXPECT_EQ(status_of(reports.wait("forged")), 403);
        EXPECT_EQ(status_of(reports.wait("get")), 400);
        EXPECT_EQ(status_of(reports.wait("no-marker")), 400);
        EXPECT_EQ(status_of(reports.wait("no-cors")), 0); // opaque to the page; refused all the same (below)

        auto same = reports.wait("frame-same");
        ASSERT_TRUE(same);
        EXPECT_EQ(status_of(same), 200);
        EXPECT_EQ((*same)["api"], "undefined"); // the page interface is on top-level pages only
        EXPECT_EQ(status_of(reports.wait("frame-cross")), 403);
        EXPECT_EQ(status_of(reports.wait("frame-sandboxed")), 403);
    });

    // Only the page's own ping and the same-origin frame's reached the shell.
    auto commands = app.observed().commands;
    ASSERT_EQ(commands.size(), 2u);
    for (auto const& call : commands) {
        EXPECT_EQ(call.name, "ping");
        EXPECT_EQ(call.origin, origin);
        EXPECT_EQ(call.window, "main");
    }
    EXPECT_EQ(app.observed().close_requests, 0);
    EXPECT_TRUE(app.observed().listening.empty());
}

// Without the grant the loopback page gets nothing; and the same page under another host name gets nothing even
// with it, while its frame from the granted loopback origin is judged by its own origin.
TEST(GtkCommandOrigin, OtherAddressesAndUngrantedPagesAreRefused)
{
    for (bool grant : { false, true }) {
        Probe probe;
        auto& reports = probe.reports;
        auto port = std::to_string(probe.server.port());
        TestAppOptions options;
        options.config = test_config(unique_title(), grant);
        options.assets["index.html"] = "<!doctype html><title>start</title>";

        GtkTestApp app(std::move(options));
        app.run([&](GtkTestApp& app) {
            auto top = (grant ? "http://localhost:" : "http://127.0.0.1:") + port + "/top.html";
            ASSERT_TRUE(app.platform().navigate("main", top).has_value());
            EXPECT_EQ(reports.wait("type"), "object");
            EXPECT_EQ(reports.wait("ping"), rejected("not allowed")) << top;
            EXPECT_EQ(reports.wait("listen"), rejected("not allowed")) << top;
            EXPECT_EQ(status_of(reports.wait("frame-same")), grant ? 200 : 403) << top;
            EXPECT_EQ(status_of(reports.wait("frame-cross")), 403) << top;
        });
        auto commands = app.observed().commands;
        if (grant) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0].args, "same");
            EXPECT_EQ(commands[0].origin, "http://127.0.0.1:" + port);
        } else {
            EXPECT_TRUE(commands.empty());
        }
    }
}
