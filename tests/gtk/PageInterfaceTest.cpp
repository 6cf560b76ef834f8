#include <gtest/gtest.h>

#include "GtkTestApp.h"

using namespace tovrek;
using namespace tovrek::gtktest;

namespace {

std::string html(std::string const& script, std::string const& body = "")
{
    return "<!doctype html><html><head><meta charset=utf-8></head><body>" + body + "<script>\n" + script
        + "\n</script></body></html>";
}

}

// The start page (the asset origin) finds window.__tovrek, and its calls reach the shell with the window and the
// origin the web engine reported; replies, rejections and the framework's own refusals come back to the page.
TEST(GtkPageInterface, StartPageCallsReachTheShell)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.command = [](framework::CommandCall const& call) -> std::optional<framework::CommandReply> {
        if (call.name == "ping")
            return framework::CommandReply::resolve({ { "pong", call.args } });
        if (call.name == "local_only")
            return framework::CommandReply::reject("refused by the shell");
        return std::nullopt;
    };
    options.assets["index.html"] = html(reports.script() + R"js(
        report("type", typeof window.__tovrek);
        report("frozen", Object.isFrozen(window.__tovrek) && Object.getOwnPropertyDescriptor(window, "__tovrek").writable === false);
        settle("ping", window.__tovrek.invoke("ping", { n: 1, text: "é" }));
        settle("reject", window.__tovrek.invoke("local_only"));
        settle("unhandled", window.__tovrek.invoke("unhandled"));
        settle("not-granted", window.__tovrek.invoke("not_in_the_table"));
        settle("info", window.__tovrek.app.info());
    )js");

    GtkTestApp app(std::move(options));
    int code = app.run([&](GtkTestApp&) {
        EXPECT_EQ(reports.wait("type"), "object");
        EXPECT_EQ(reports.wait("frozen"), true);
        EXPECT_EQ(reports.wait("ping"), nlohmann::json({ { "resolved", { { "pong", { { "n", 1 }, { "text", "é" } } } } } }));
        EXPECT_EQ(reports.wait("reject"), nlohmann::json({ { "rejected", "refused by the shell" } }));
        EXPECT_EQ(reports.wait("unhandled"), nlohmann::json({ { "rejected", "unknown command" } }));
        EXPECT_EQ(reports.wait("not-granted"), nlohmann::json({ { "rejected", "not allowed" } }));
        EXPECT_EQ(reports.wait("info"), nlohmann::json({ { "resolved", { { "name", "Tovrek Test" }, { "version", "1.2.3" }, { "identifier", "app.tovrek.test" } } } }));
    });
    EXPECT_EQ(code, 0);

    auto commands = app.observed().commands;
    ASSERT_EQ(commands.size(), 3u); // ping, local_only, unhandled: the one not in the table never reached the shell
    for (auto const& call : commands) {
        EXPECT_EQ(call.window, "main");
        EXPECT_EQ(call.origin, "tovrek://localhost");
        EXPECT_NE(call.name, "not_in_the_table");
    }
}

// A page that listens receives events emitted from any thread and from pages; the shell hears of each
// registration; a handler that was taken back receives nothing more.
TEST(GtkPageInterface, ListenAndEmitRoundTrip)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.assets["index.html"] = html(reports.script() + R"js(
        let seen = 0;
        (async () => {
            const stop = await window.__tovrek.listen("ping-event", message => {
                seen += 1;
                report("ping-" + seen, message);
            });
            await window.__tovrek.listen("stop", async () => {
                await stop();
                report("stopped", true);
            });
            await window.__tovrek.listen("from-page", message => report("from-page", message));
            await window.__tovrek.listen("after", () => report("after", seen));
            report("listening", true);
        })();
        window.emit_from_page = () => window.__tovrek.emit("from-page", { by: "page" });
    )js");

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(reports.wait("listening"));
        nlohmann::json payload = { { "text", "quote \" backslash \\ </script> \u2028 end" }, { "n", 2 } };
        ASSERT_TRUE(app.platform().emit("ping-event", payload).has_value());
        EXPECT_EQ(reports.wait("ping-1"), nlohmann::json({ { "event", "ping-event" }, { "payload", payload } }));

        // An event nobody listens to goes nowhere; a string payload arrives as that string.
        ASSERT_TRUE(app.platform().emit("nobody-listens", nullptr).has_value());
        ASSERT_TRUE(app.platform().emit("ping-event", "second").has_value());
        EXPECT_EQ(reports.wait("ping-2"), nlohmann::json({ { "event", "ping-event" }, { "payload", "second" } }));

        ASSERT_TRUE(app.platform().eval("main", "window.emit_from_page()").has_value());
        EXPECT_EQ(reports.wait("from-page"), nlohmann::json({ { "event", "from-page" }, { "payload", { { "by", "page" } } } }));

        ASSERT_TRUE(app.platform().emit("stop", nullptr).has_value());
        ASSERT_TRUE(reports.wait("stopped"));
        ASSERT_TRUE(app.platform().emit("ping-event", "third").has_value());
        // Events reach the page in order: by the time "after" runs, a third ping would have been counted.
        ASSERT_TRUE(app.platform().emit("after", nullptr).has_value());
        EXPECT_EQ(reports.wait("after"), 2);
    });

    auto listening = app.observed().listening;
    ASSERT_EQ(listening.size(), 4u);
    EXPECT_EQ(listening[0].window, "main");
    EXPECT_EQ(listening[0].event, "ping-event");
    EXPECT_EQ(listening[1].event, "stop");
    EXPECT_EQ(listening[2].event, "from-page");
    EXPECT_EQ(listening[3].event, "after");
}

// Registrations belong to the page: once another page has replaced it, events the old page listened to are no
// longer sent into the window.
TEST(GtkPageInterface, ANewPageStartsWithoutRegistrations)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.assets["index.html"] = html(reports.script() + R"js(
        window.__tovrek.listen("old-event", () => report("old-page-got-it", true)).then(() => report("old-listening", true));
    )js");
    // The next page sees every delivery: dispatch looks its handlers up through Map.prototype.get.
    options.assets["next.html"] = html(reports.script() + R"js(
        const get = Map.prototype.get;
        Map.prototype.get = function (key) {
            if (key === "old-event")
                report("delivered-to-next", true);
            return get.call(this, key);
        };
        window.__tovrek.listen("new-event", () => report("new-event", true)).then(() => report("next-listening", true));
    )js");

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        ASSERT_TRUE(reports.wait("old-listening"));
        ASSERT_TRUE(app.platform().navigate("main", "tovrek://localhost/next.html").has_value());
        ASSERT_TRUE(reports.wait("next-listening"));
        ASSERT_TRUE(app.platform().emit("old-event", nullptr).has_value());
        ASSERT_TRUE(app.platform().emit("new-event", nullptr).has_value());
        ASSERT_TRUE(reports.wait("new-event"));
    });
    EXPECT_FALSE(reports.has("delivered-to-next"));
    EXPECT_FALSE(reports.has("old-page-got-it"));
}

// The asset scheme serves each embedded asset with its media type (a module script runs only with a JavaScript
// type) and nothing that is not embedded.
TEST(GtkAssetScheme, ServesAssetsWithTheirTypes)
{
    tovrek::testing::HttpTestServer server;
    Reports reports(server);
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.assets["index.html"] = "<!doctype html><meta charset=utf-8><script>" + reports.script()
        + "window.report = report;</script><script type=module src='app.js'></script>"
          "<script>fetch('missing.js').then(r => report('missing', r.status), e => report('missing', 'failed'));"
          "fetch('data.json').then(r => r.json().then(v => report('json', { type: r.headers.get('content-type'), v })));"
          "</script>";
    options.assets["app.js"] = "report('module', document.characterSet);";
    options.assets["data.json"] = R"({"a": "é"})";

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp&) {
        EXPECT_EQ(reports.wait("module"), "UTF-8");
        EXPECT_EQ(reports.wait("missing"), "failed");
        EXPECT_EQ(reports.wait("json"), nlohmann::json({ { "type", "application/json" }, { "v", { { "a", "é" } } } }));
    });
}
