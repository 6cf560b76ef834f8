#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "AppRun.h"
#include "EnginePage.h"
#include "Release.h"
#include "ScratchDir.h"

using namespace tovrek::e2e;
using tovrek::testing::HttpTestServer;
using nlohmann::json;

namespace {

// Calls the command channel itself, as any script of a page or frame can, and answers { status, body }.
constexpr char const* raw_call = R"(
    const rawCall = (body) => fetch("tovrek-ipc://localhost/invoke", { method: "POST", headers: { "Tovrek-Call": "1" }, body })
        .then(response => response.text().then(text => ({ status: response.status, body: text })),
              error => ({ failed: String(error) }));
    const deepCall = () => rawCall('{"name":"tovrek_check_update","args":' + "[".repeat(200000) + "]".repeat(200000) + "}");
)";

// The engine page sends a call nested 200,000 levels deep and one of 2 MiB, then an ordinary call; then it puts a
// sandboxed frame on itself that sends the deep call too, and makes one more ordinary call once the frame is done.
std::string const hostile_page = std::string("<script>") + raw_call + R"(
    (async () => {
        await report("deep", await deepCall());
        await report("large", await rawCall('{"name":"tovrek_check_update","args":"' + "x".repeat(2 * 1024 * 1024) + '"}'));
        await settle("after", window.__tovrek.invoke("tovrek_check_update"));
        window.addEventListener("message", async (event) => {
            await report("frame-deep", event.data);
            await settle("after-frame", window.__tovrek.invoke("tovrek_check_update"));
        });
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        frame.src = "/static/frame.html";
        document.body.append(frame);
    })();
</script>)";

std::string const sandboxed_frame = std::string("<!doctype html><script>") + raw_call + R"(
    deepCall().then(answer => parent.postMessage(answer, "*"));
</script>)";

json refused(char const* text)
{
    return { { "status", 400 }, { "body", json(text).dump() } };
}

}

// A page cannot end the shell with what it sends: calls over the limits are answered with an error, and the shell,
// its engine and the page's next calls carry on.
TEST(E2eHostileInput, DeepAndLargeCallsAreRefusedAndEverythingLivesOn)
{
    HttpTestServer update_server(TOVREK_E2E_UPDATE_PORT);
    tovrek::testing::ScratchDir statements("tovrek-e2e-statement");
    serve_nothing_newer(update_server, statements.path());

    TestBundle bundle(fixture_engine());
    EnginePage page(bundle, hostile_page, { { "frame.html", sandboxed_frame } });
    AppRun app(bundle, page.environment());

    auto deep = page.wait_for_report("deep", std::nullopt, 45s);
    ASSERT_TRUE(deep) << "the engine page did not report";
    EXPECT_EQ(deep->value, refused("the call is nested deeper than 64 levels"));
    auto large = page.wait_for_report("large");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->value, refused("the call is larger than 1 MiB"));
    auto after = page.wait_for_report("after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value, json({ { "resolved", nullptr } }));

    auto frame = page.wait_for_report("frame-deep");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->value, refused("the call is nested deeper than 64 levels"));
    auto after_frame = page.wait_for_report("after-frame");
    ASSERT_TRUE(after_frame);
    EXPECT_EQ(after_frame->value, json({ { "resolved", nullptr } }));

    // The same shell and engine as at the start, both still running, and the one window.
    EXPECT_TRUE(app.running());
    EXPECT_EQ(x11::windows_of(app.pid()), 1u);
    for (auto const& report : page.reports())
        EXPECT_EQ(report.pid, deep->pid) << report.key;
    EXPECT_EQ(::kill(deep->pid, 0), 0) << "the engine is gone";
}

// An engine record that is no regular file (a FIFO, a link to /dev/zero) is no record: the start goes on and the
// engine page shows as usual.
TEST(E2eHostileInput, ARecordThatIsNoRegularFileDoesNotHoldUpTheStart)
{
    for (bool fifo : { true, false }) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
        TestBundle bundle(fixture_engine());
        auto record = bundle.data() / "engine.json";
        if (fifo)
            ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/zero", record);
        EnginePage page(bundle, "<script>report('shown', true);</script>");
        AppRun app(bundle, page.environment());

        EXPECT_TRUE(page.wait_for_report("shown", std::nullopt, 30s)) << "the engine page did not show";
        EXPECT_EQ(app.count_lines("engine record"), 0u);
        EXPECT_TRUE(app.running());
    }
}
