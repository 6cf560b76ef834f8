#include <gtest/gtest.h>

#include "AppRun.h"
#include "EnginePage.h"

using namespace tovrek::e2e;
using nlohmann::json;

namespace {

// Three ways off the page, each clicked by a real pointer: a plain link, a link into a new window, and a script
// that opens a window. A fourth button shows afterwards that the page is still the one the engine served.
constexpr char const* links_page = R"(<style>
    a, button { display: block; margin: 24px; padding: 12px; font-size: 20px; width: 240px; }
</style>
<a id="plain" href="https://user:secret@example.com/plain/path?q=1#part">plain</a>
<a id="blank" target="_blank" href="https://example.org/blank?x=2">new window</a>
<button id="open">window.open</button>
<button id="probe">still here?</button>
<script>
    const byId = (id) => document.getElementById(id);
    byId("open").addEventListener("click", () => report("open-returned", String(window.open("https://example.net/open?y=3"))));
    byId("probe").addEventListener("click", () => report("probe", location.href));
    window.addEventListener("load", () => {
        const centre = (id) => {
            const box = byId(id).getBoundingClientRect();
            return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
        };
        report("layout", { plain: centre("plain"), blank: centre("blank"), open: centre("open"),
                           probe: centre("probe"), ratio: window.devicePixelRatio });
    });
</script>)";

}

// Whatever would leave the engine page goes to the browser, with its full URL, and the window neither moves nor
// gets a sibling.
TEST(E2eLinks, LinksAndNewWindowsGoToTheBrowser)
{
    TestBundle bundle(fixture_engine());
    EnginePage page(bundle, links_page);
    AppRun app(bundle, page.environment());

    auto layout = page.wait_for_report("layout", std::nullopt, 45s);
    ASSERT_TRUE(layout) << "the engine page did not report";
    ASSERT_EQ(layout->value["ratio"], 1);
    auto window = x11::find_window("Tovrek");
    ASSERT_TRUE(window);
    auto click = [&](char const* id) {
        auto const& point = layout->value[id];
        x11::click(*window, point["x"].get<int>(), point["y"].get<int>());
    };

    std::vector<std::string> expected;
    for (auto [id, url] : { std::pair { "plain", "https://user:secret@example.com/plain/path?q=1#part" },
             std::pair { "blank", "https://example.org/blank?x=2" },
             std::pair { "open", "https://example.net/open?y=3" } }) {
        click(id);
        expected.push_back(url);
        EXPECT_TRUE(eventually([&] { return page.opened() == expected; }, 10s))
            << id << ": " << testing::PrintToString(page.opened());
    }
    auto returned = page.wait_for_report("open-returned");
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->value, "null"); // no window object: none was made

    click("probe");
    auto probe = page.wait_for_report("probe", std::nullopt, 10s);
    ASSERT_TRUE(probe) << "the page is gone";
    auto record = page.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(probe->value, "http://127.0.0.1:" + (*record)["env"].value("PORT", "?") + "/");
    auto const& requests = (*record)["requests"];
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](json const& r) { return r["path"] == "/"; }), 1);
    EXPECT_EQ(x11::windows_of(app.pid()), 1u);

    // The log names each link by its origin only.
    for (auto origin : { "https://example.com", "https://example.org", "https://example.net" })
        EXPECT_EQ(app.count_lines(std::string("link: opened ") + origin + " in the default browser"), 1u) << origin;
    for (auto secret : { "secret", "/plain", "q=1", "x=2", "y=3" })
        EXPECT_EQ(app.count_lines(secret), 0u) << secret;
}
