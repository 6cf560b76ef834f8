#include <gtest/gtest.h>

#include <fstream>

#include "AppRun.h"
#include "EnginePage.h"
#include "FileBytes.h"
#include "Release.h"
#include "ScratchDir.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using nlohmann::json;
using tovrek::testing::HttpTestServer;
using tovrek::testing::read_bytes;
using tovrek::testing::same_bytes;
using tovrek::testing::ScratchDir;

namespace {

// Runs the demo engine as it is, with one addition to its page: an observer that sends what the page shows (the
// update status, the buttons' state, where the controls are) to POST /observed, which the engine prints as
// "observed <json>" on its standard output, and so into the shell's log.
std::string demo_with_observer()
{
    std::string demo = (fs::path(TOVREK_SOURCE_DIR) / "demo/engine/server.js").string();
    return R"js('use strict';
const http = require('http');
const observer = `<script>
(() => {
    const byId = (id) => document.getElementById(id);
    const send = (value) => fetch('/observed', { method: 'POST', body: JSON.stringify(value) });
    const centre = (id) => {
        const box = byId(id).getBoundingClientRect();
        return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
    };
    const controls = ['check-button', 'restart-button', 'print-button', 'external-link'];
    let last = '';
    const look = () => {
        const seen = { update: byId('update-state').textContent, error: byId('update-error').textContent,
                       restartDisabled: byId('restart-button').disabled,
                       running: byId('running-version').textContent };
        const text = JSON.stringify(seen);
        if (text !== last) {
            last = text;
            send({ state: seen });
        }
    };
    window.addEventListener('load', () => {
        const layout = {};
        const labels = {};
        for (const id of controls) {
            layout[id] = centre(id);
            labels[id] = byId(id).textContent;
        }
        send({ layout, labels, link: byId('external-link').href, ratio: window.devicePixelRatio });
        look();
        setInterval(look, 100);
        // After the page's own listener: a state shown only briefly (an install under way) is seen too.
        window.addEventListener('tovrek-update', look);
    });
})();
</script>`;
const create = http.createServer;
http.createServer = (handler) => create((request, response) => {
    if (request.method === 'POST' && request.url === '/observed') {
        const chunks = [];
        request.on('data', (chunk) => chunks.push(chunk));
        request.on('end', () => {
            console.log('observed ' + Buffer.concat(chunks).toString('utf8'));
            response.writeHead(204);
            response.end();
        });
        return;
    }
    if (request.method === 'GET' && request.url === '/') {
        const end = response.end.bind(response);
        response.end = (body) => end(String(body).replace('</body>', observer + '</body>'));
    }
    handler(request, response);
});
require()js" + json(demo).dump() + ");\n";
}

// Everything the demo page has sent so far, oldest first, with the engine's process id from the same run.
std::vector<json> observed(AppRun const& app)
{
    std::vector<json> found;
    std::string const mark = "engine: observed ";
    for (auto const& line : app.lines()) {
        auto at = line.find(mark);
        if (at == std::string::npos)
            continue;
        auto value = json::parse(line.substr(at + mark.size()), nullptr, false);
        if (!value.is_discarded())
            found.push_back(std::move(value));
    }
    return found;
}

// Waits for a state the page shows whose update text contains the words; returns it.
std::optional<json> wait_for_state(AppRun const& app, std::string const& words, std::size_t after = 0,
    std::chrono::milliseconds limit = 30s)
{
    std::optional<json> state;
    eventually([&] {
        auto all = observed(app);
        for (std::size_t i = after; i < all.size(); ++i)
            if (all[i].contains("state") && all[i]["state"]["update"].get<std::string>().find(words) != std::string::npos) {
                state = all[i]["state"];
                return true;
            }
        return false;
    }, limit);
    return state;
}

}

// The demo page's controls, clicked as a user would, against the real shell: the external link and "Print",
// then "Check for updates" against an update server offering the next release, and "Restart to update".
TEST(E2eDemo, PageControlsWorkAgainstTheShell)
{
    ScratchDir scratch("tovrek-e2e-demo");
    auto engine = scratch / "server.js";
    std::ofstream(engine) << demo_with_observer();
    auto release = Release::make(scratch.path(), engine);
    HttpTestServer update_server(TOVREK_E2E_UPDATE_PORT);
    serve(update_server, release);
    TestBundle bundle(engine);
    describe(bundle);
    auto opened = scratch / "opened.txt";
    AppRun app(bundle, { { "TOVREK_OPENER_RECORD", opened.string() } });

    std::optional<json> page;
    ASSERT_TRUE(eventually([&] {
        for (auto& value : observed(app))
            if (value.contains("layout"))
                page = value;
        return page.has_value();
    }, 45s)) << "the demo page did not load";
    EXPECT_EQ((*page)["labels"], json({ { "check-button", "Check for updates" }, { "restart-button", "Restart to update" },
                                      { "print-button", "Print" }, { "external-link", "Open example.com in the browser" } }));
    ASSERT_EQ((*page)["ratio"], 1);
    auto first = wait_for_state(app, "No check yet.");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["restartDisabled"], true);
    // The running version shows once the engine has answered the page.
    ASSERT_TRUE(eventually([&] {
        auto all = observed(app);
        return all.back().contains("state") && all.back()["state"]["running"] == "Version " + current_version;
    })) << observed(app).back();

    auto window = x11::find_window("Tovrek");
    ASSERT_TRUE(window);
    auto click = [&](json const& layout, char const* id) {
        x11::click(*window, layout[id]["x"].get<int>(), layout[id]["y"].get<int>());
    };

    // The external link goes to the browser.
    click((*page)["layout"], "external-link");
    EXPECT_TRUE(eventually([&] { return read_bytes(opened) == (*page)["link"].get<std::string>() + "\n"; }, 10s))
        << read_bytes(opened);

    // "Print" opens the print panel.
    click((*page)["layout"], "print-button");
    auto panel = x11::find_window("Print", 10s);
    EXPECT_TRUE(panel) << "no print panel";
    if (panel) {
        x11::press_key(*panel, "Escape");
        EXPECT_TRUE(eventually([] { return !x11::window_exists("Print"); }));
    }
    EXPECT_EQ(app.count_lines("print: "), 0u);

    // "Check for updates" finds the release and the status says so; "Restart to update" comes on.
    click((*page)["layout"], "check-button");
    auto ready = wait_for_state(app, "Version " + next_version + " is ready to install.");
    ASSERT_TRUE(ready) << "the page never showed the update as ready";
    EXPECT_EQ((*ready)["restartDisabled"], false);
    EXPECT_EQ((*ready)["error"], "");

    // "Restart to update": the shell comes back from the new bundle with a new demo engine and page.
    auto before = observed(app).size();
    click((*page)["layout"], "restart-button");
    auto installing = wait_for_state(app, "Installing version " + next_version + "…", before, 60s);
    ASSERT_TRUE(installing) << "the page never said that the install began";
    EXPECT_EQ((*installing)["restartDisabled"], true);
    auto again = wait_for_state(app, "No check yet.", before, 60s);
    ASSERT_TRUE(again) << "no page after the restart";
    EXPECT_EQ((*again)["restartDisabled"], true);
    EXPECT_TRUE(eventually([&] {
        auto all = observed(app);
        return all.back().contains("state") && all.back()["state"]["running"] == "Version " + next_version;
    })) << observed(app).back();
    EXPECT_EQ(app.count_lines("[tovrek_lib::updater][INFO] update " + next_version + " installed in place of "
                  + current_version + ", restarting into it"), 1u);
    EXPECT_EQ(app.count_lines("[tovrek_lib][INFO] Tovrek " + next_version + " starting from "), 1u);
    EXPECT_EQ(app.count_lines(", restarted after an update from " + current_version), 1u);
    EXPECT_EQ(app.count_lines("engine: Tovrek demo engine 1.0.0-demo listening on"), 2u);
    EXPECT_TRUE(same_bytes(bundle.executable(), release.binary));
    EXPECT_TRUE(app.running());
}
