// The start page in the real web engine, with the page interface replaced by a recorder: what the page shows in
// each of its states, how it looks, and that its button closes the window through the page interface.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "PageView.h"

namespace tovrek::test {

void PrintTo(Rgb const& colour, std::ostream* out)
{
    *out << "rgb(" << int(colour.red) << ", " << int(colour.green) << ", " << int(colour.blue) << ")";
}

namespace {

using nlohmann::json;

std::filesystem::path const page_file = std::filesystem::path(TOVREK_SOURCE_DIR) / "assets/index.html";

// Stands in for the framework's page interface: records what the page listens to and every close it asks for, and
// lets the test deliver events the way the framework would.
constexpr char const* interface_stub = R"JS(
(() => {
    const record = { handlers: {}, closes: 0 };
    record.deliver = (event, payload) => {
        for (const handler of record.handlers[event] ?? [])
            handler({ event, id: 1, payload });
    };
    window.__record = record;
    window.__tovrek = {
        listen(event, handler) {
            (record.handlers[event] ??= []).push(handler);
            return Promise.resolve(() => {});
        },
        window: {
            close() {
                record.closes += 1;
                return Promise.resolve();
            },
        },
    };
})();
)JS";

// Everything a user could see of the page's state, read from the live document.
constexpr char const* state_script = R"JS((() => {
    const shown = (element) => getComputedStyle(element).display !== "none";
    const mark = document.getElementById("mark");
    const centre = mark.children[4];
    return {
        waiting: mark.classList.contains("waiting"),
        line: document.getElementById("line").textContent,
        detail: document.getElementById("detail").textContent,
        detail_shown: shown(document.getElementById("detail")),
        // How a screen reader learns of changes: the line is a status, the detail a live region, an alert on failure.
        line_announced: document.getElementById("line").getAttribute("role") + " "
            + document.getElementById("line").getAttribute("aria-live"),
        detail_announced: document.getElementById("detail").getAttribute("role") + " "
            + document.getElementById("detail").getAttribute("aria-live"),
        act: document.getElementById("act").textContent,
        act_shown: shown(document.getElementById("act")),
        centre_animation: getComputedStyle(centre).animationName,
        centre_running: centre.getAnimations().filter((a) => a.playState === "running").length,
        markup: document.documentElement.outerHTML,
        details_shown: shown(document.getElementById("more")),
        details_open: document.getElementById("more").open,
        details_summary: document.querySelector("#more summary").textContent,
        details_text: document.getElementById("why").textContent,
        outside_details: (() => {
            const copy = document.documentElement.cloneNode(true);
            copy.querySelector("#more").remove();
            return copy.outerHTML;
        })(),
    };
})())JS";

constexpr char const* starting_line = "Starting Tovrek";
constexpr char const* failed_line = "Tovrek could not start";
constexpr char const* waiting_detail
    = "Tovrek is still finishing an image or clip from last time. It opens by itself when that is done.";
constexpr char const* failure_payload = "Tovrek could not start its engine: PAYLOAD-7f3a runtime missing";
constexpr char const* waiting_payload = "PAYLOAD-91c2 waiting for pid 4242";

constexpr char const* linux_question = "which Linux system (distribution and version) you are on";
constexpr char const* mac_question = "which Mac you are on";

std::string failed_detail(std::string const& support_address, std::string const& question = linux_question)
{
    return "The part of Tovrek that makes images did not start on this computer. Quit Tovrek and open it again. "
           "If it happens a second time, tell "
        + support_address + " and say " + question + ".";
}

// What the macOS build's web engine reports as its platform.
constexpr char const* mac_platform = R"JS(
Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" });
)JS";

constexpr char const* stopped_line = "Tovrek stopped";
constexpr char const* stopped_payload = "PAYLOAD-5d0e the engine was killed by signal 9 (SIGKILL)";

std::string stopped_detail(std::string const& support_address)
{
    return "The part of Tovrek that makes images stopped unexpectedly. Quit Tovrek and open it again to go on. "
           "If it happens again, tell "
        + support_address + ".";
}

// Relative luminance and contrast ratio as the web's accessibility guidelines define them.
double relative_luminance(Rgb colour)
{
    auto linear = [](int channel) {
        double value = channel / 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

double contrast_ratio(Rgb first, Rgb second)
{
    double const one = relative_luminance(first);
    double const other = relative_luminance(second);
    return (std::max(one, other) + 0.05) / (std::min(one, other) + 0.05);
}

constexpr Rgb bg { 0x14, 0x14, 0x12 };
constexpr Rgb spot { 0xB4, 0xE3, 0x3D };

class StartPage : public testing::Test {
protected:
    static void SetUpTestSuite() { open_view(interface_stub); }
    static void open_view(std::string const& document_start_script)
    {
        s_view = std::make_unique<PageView>(document_start_script, 900, 600);
    }
    static void TearDownTestSuite() { s_view.reset(); }

    void SetUp() override
    {
        auto loaded = s_view->load_file(page_file);
        ASSERT_TRUE(loaded) << loaded.error();
    }

    static PageView& view() { return *s_view; }

    static json page(std::string_view expression)
    {
        auto value = s_view->evaluate(expression);
        EXPECT_TRUE(value) << value.error();
        return value.value_or(json());
    }

    static json state() { return page(state_script); }

    static void deliver(std::string const& event, std::string const& payload)
    {
        page("__record.deliver(" + json(event).dump() + ", " + json(payload).dump() + ")");
    }

    static std::string support_address() { return page("SUPPORT_ADDRESS").get<std::string>(); }

    static void expect_starting_look(json const& now)
    {
        EXPECT_TRUE(now["waiting"]);
        EXPECT_EQ(now["line"], starting_line);
        EXPECT_EQ(now["line_announced"], "status polite");
        EXPECT_EQ(now["detail_announced"], "null polite");
        EXPECT_EQ(now["centre_animation"], "breathe");
        EXPECT_EQ(now["centre_running"], 1);
        EXPECT_EQ(now["act"], "");
        EXPECT_FALSE(now["act_shown"]);
    }

    void expect_failed(json const& now)
    {
        EXPECT_FALSE(now["waiting"]);
        EXPECT_EQ(now["line"], failed_line);
        EXPECT_EQ(now["detail"], failed_detail(support_address()));
        EXPECT_TRUE(now["detail_shown"]);
        EXPECT_EQ(now["detail_announced"], "alert assertive");
        EXPECT_EQ(now["act"], "Quit");
        EXPECT_TRUE(now["act_shown"]);
        EXPECT_EQ(now["centre_animation"], "none");
        EXPECT_EQ(now["centre_running"], 0);
    }

    static void expect_no_payload(json const& now)
    {
        std::string markup = now["markup"];
        EXPECT_EQ(markup.find("PAYLOAD-"), std::string::npos) << "an event's payload reached the page";
        EXPECT_FALSE(now["details_shown"]);
    }

    // A failure's payload is shown only folded away under "Details", whole, as selectable text.
    static void expect_payload_in_details(json const& now, std::string const& payload)
    {
        EXPECT_TRUE(now["details_shown"]);
        EXPECT_FALSE(now["details_open"]);
        EXPECT_EQ(now["details_summary"], "Details");
        EXPECT_EQ(now["details_text"], payload);
        std::string outside = now["outside_details"];
        EXPECT_EQ(outside.find("PAYLOAD-"), std::string::npos) << "the payload reached the page outside Details";
    }

private:
    static inline std::unique_ptr<PageView> s_view;
};

TEST_F(StartPage, OpensStartingAndListensForTheShell)
{
    json document = page(R"JS(({
        lang: document.documentElement.lang,
        theme: document.documentElement.dataset.theme,
        charset: document.characterSet,
        title: document.title,
        cells: document.getElementById("mark").children.length,
        act_is_button: document.getElementById("act") instanceof HTMLButtonElement,
        listens: Object.keys(__record.handlers).sort(),
    }))JS");
    EXPECT_EQ(document["lang"], "en");
    EXPECT_EQ(document["theme"], "dark");
    EXPECT_EQ(document["charset"], "UTF-8");
    EXPECT_EQ(document["title"], "Tovrek");
    EXPECT_EQ(document["cells"], 9);
    EXPECT_TRUE(document["act_is_button"]);
    EXPECT_EQ(document["listens"], json::array({ "sidecar-failed", "sidecar-stopped", "sidecar-waiting" }));

    json now = state();
    expect_starting_look(now);
    EXPECT_EQ(now["detail"], "");
    EXPECT_FALSE(now["detail_shown"]);

    EXPECT_TRUE(std::regex_match(support_address(), std::regex(R"([^@\s]+@[^@\s]+\.[a-z]+)")));

    // Nothing but the page itself is fetched: it must work with no network at all.
    ASSERT_FALSE(view().requested().empty());
    for (auto const& uri : view().requested())
        EXPECT_EQ(uri, view().requested().front());
    EXPECT_NE(view().requested().front().find("index.html"), std::string::npos);
}

TEST_F(StartPage, LooksAsDesigned)
{
    // What the design promises a person, measured on the laid-out page rather than read back from the stylesheet.
    json page_now = page(R"JS((() => {
        const rect = (element) => { const r = element.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
        const colour = (element, name) => getComputedStyle(element)[name].match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
        const mark = document.getElementById("mark");
        const line = document.getElementById("line");
        const centre = mark.children[4];
        return {
            background: colour(document.body, "backgroundColor"),
            line_colour: colour(line, "color"),
            line_size: parseFloat(getComputedStyle(line).fontSize),
            cells: [...mark.children].map(rect),
            line_rect: rect(line),
            viewport: [innerWidth, innerHeight],
            scroll_size: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
            animated: [...mark.children].map((cell) => cell.getAnimations().length),
            centre_state: centre.getAnimations().map((animation) => animation.playState),
            centre_opacities: centre.getAnimations()[0].effect.getKeyframes().map((frame) => Number(frame.opacity)),
            centre_cycle: centre.getAnimations()[0].effect.getTiming().duration,
        };
    })())JS");
    auto colour_of = [](json const& value) {
        auto channel = [&](int i) { return static_cast<std::uint8_t>(value[i].get<double>() + 0.5); };
        return Rgb { channel(0), channel(1), channel(2) };
    };
    Rgb const background = colour_of(page_now["background"]);
    EXPECT_EQ(background, bg);
    EXPECT_LT(relative_luminance(background), 0.02) << "not a dark page";
    EXPECT_GE(contrast_ratio(colour_of(page_now["line_colour"]), background), 4.5) << "the status line is hard to read";
    EXPECT_GE(page_now["line_size"].get<double>(), 13.0);

    // Nothing to scroll, at the window's size.
    EXPECT_LE(page_now["scroll_size"][0], page_now["viewport"][0]);
    EXPECT_LE(page_now["scroll_size"][1], page_now["viewport"][1]);

    // A 3 x 3 grid of equal square cells with even gaps, centred across the window; the mark and the line below it
    // sit in the middle of the window's height together.
    auto const& cells = page_now["cells"];
    double const cell = cells[0][2].get<double>();
    double const step = cells[1][0].get<double>() - cells[0][0].get<double>();
    EXPECT_GT(step, cell) << "the cells touch";
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE("cell " + std::to_string(i));
        EXPECT_NEAR(cells[i][0].get<double>(), cells[0][0].get<double>() + (i % 3) * step, 1.0 / 32);
        EXPECT_NEAR(cells[i][1].get<double>(), cells[0][1].get<double>() + (i / 3) * step, 1.0 / 32);
        EXPECT_NEAR(cells[i][2].get<double>(), cell, 1.0 / 32);
        EXPECT_NEAR(cells[i][3].get<double>(), cell, 1.0 / 32);
    }
    double const mark_left = cells[0][0].get<double>();
    double const mark_size = 2 * step + cell;
    EXPECT_NEAR(mark_left + mark_size / 2, page_now["viewport"][0].get<double>() / 2, 0.5);
    double const group_top = cells[0][1].get<double>();
    double const group_bottom = page_now["line_rect"][1].get<double>() + page_now["line_rect"][3].get<double>();
    EXPECT_NEAR((group_top + group_bottom) / 2, page_now["viewport"][1].get<double>() / 2, 1.0);

    // Only the centre cell moves: it fades and comes back, slowly enough to read as breathing.
    EXPECT_EQ(page_now["animated"], json({ 0, 0, 0, 0, 1, 0, 0, 0, 0 }));
    EXPECT_EQ(page_now["centre_state"], json({ "running" }));
    auto const& opacities = page_now["centre_opacities"];
    EXPECT_EQ(opacities.front(), 1);
    EXPECT_EQ(opacities.back(), 1);
    EXPECT_LT(*std::min_element(opacities.begin(), opacities.end()), 0.5);
    EXPECT_GE(page_now["centre_cycle"].get<double>(), 1000.0);

    // The button, shown for the check: readable, outlined against the page, and it looks clickable.
    page(R"JS(document.getElementById("act").classList.remove("hidden"))JS");
    json button = page(R"JS((() => {
        const s = getComputedStyle(document.getElementById("act"));
        const colour = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
        return { text: colour(s.color), border: colour(s.borderTopColor), border_width: parseFloat(s.borderTopWidth),
            font: s.fontFamily, body_font: getComputedStyle(document.body).fontFamily, cursor: s.cursor };
    })())JS");
    EXPECT_GE(contrast_ratio(colour_of(button["text"]), background), 4.5) << "the button's label is hard to read";
    EXPECT_GT(button["border_width"].get<double>(), 0.0);
    EXPECT_NE(colour_of(button["border"]), background);
    EXPECT_EQ(button["font"], button["body_font"]) << "the button does not use the page's type";
    EXPECT_EQ(button["cursor"], "pointer");

    // And on screen: the page's own background at the corner, and the spot's colour in the centre cell.
    auto corner = view().pixel(3, 3);
    ASSERT_TRUE(corner) << corner.error();
    EXPECT_EQ(*corner, bg);
    auto centre = view().pixel(static_cast<int>(cells[4][0].get<double>() + cell / 2),
        static_cast<int>(cells[4][1].get<double>() + cell / 2));
    ASSERT_TRUE(centre) << centre.error();
    EXPECT_NE(*centre, bg) << "the centre cell is not drawn";
}

TEST_F(StartPage, DarkBeforeAnyScriptRuns)
{
    // The page's markup and style alone, without its script: the document itself carries the background.
    std::ifstream file(page_file);
    std::string markup { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    ASSERT_NE(markup.find("<script>"), std::string::npos);
    markup = std::regex_replace(markup, std::regex(R"(<script>[\s\S]*?</script>)"), "");
    ASSERT_EQ(markup.find("<script"), std::string::npos);
    auto loaded = view().load_html(markup, page_file.parent_path());
    ASSERT_TRUE(loaded) << loaded.error();

    EXPECT_EQ(page("getComputedStyle(document.documentElement).backgroundColor"), "rgb(20, 20, 18)");
    EXPECT_EQ(page("Object.keys(__record.handlers).length"), 0) << "the script was not removed";
    auto corner = view().pixel(3, 3);
    ASSERT_TRUE(corner) << corner.error();
    EXPECT_EQ(*corner, bg);
}

TEST_F(StartPage, WaitingAddsTheWaitingLineAndKeepsBreathing)
{
    deliver("sidecar-waiting", waiting_payload);
    json now = state();
    expect_starting_look(now);
    EXPECT_EQ(now["detail"], waiting_detail);
    EXPECT_TRUE(now["detail_shown"]);
    expect_no_payload(now);
}

TEST_F(StartPage, RepeatedWaitingLooksTheSameAsTheFirst)
{
    deliver("sidecar-waiting", waiting_payload);
    json first = state();
    for (int pass = 0; pass < 3; ++pass)
        deliver("sidecar-waiting", std::string(waiting_payload) + std::to_string(pass));
    EXPECT_EQ(state(), first);
}

TEST_F(StartPage, FailureShowsOneSentenceAndQuit)
{
    struct Case {
        char const* name;
        std::vector<char const*> before;
    };
    for (auto const& path : { Case { "from starting", {} }, Case { "after waiting", { "sidecar-waiting" } },
             Case { "after repeated waiting", { "sidecar-waiting", "sidecar-waiting" } } }) {
        SCOPED_TRACE(path.name);
        ASSERT_TRUE(view().load_file(page_file));
        for (auto const* event : path.before)
            deliver(event, waiting_payload);
        deliver("sidecar-failed", failure_payload);
        json now = state();
        expect_failed(now);
        expect_payload_in_details(now, failure_payload);
    }

    // The mark is still: its centre cell shows the full spot colour on screen.
    json centre = page(R"JS((() => {
        const r = document.getElementById("mark").children[4].getBoundingClientRect();
        return [Math.floor(r.x + r.width / 2), Math.floor(r.y + r.height / 2)];
    })())JS");
    // A bounded poll: the first frames after the change may still be on their way to the screen.
    std::expected<Rgb, std::string> colour;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        colour = view().pixel(centre[0], centre[1]);
        if (colour && *colour == spot)
            break;
        PageView::run_until([] { return false; }, std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(colour) << colour.error();
    EXPECT_EQ(*colour, spot) << "the centre cell is not at full colour";
}

TEST_F(StartPage, FailureIsFinal)
{
    deliver("sidecar-failed", failure_payload);
    json failed = state();
    // A late waiting line (it comes every pass of the leftover wait) must not cover the failure.
    deliver("sidecar-waiting", waiting_payload);
    EXPECT_EQ(state(), failed);
    deliver("sidecar-failed", failure_payload);
    EXPECT_EQ(state(), failed);
}

TEST_F(StartPage, QuitAsksThePageInterfaceToCloseTheWindow)
{
    deliver("sidecar-failed", failure_payload);
    EXPECT_EQ(page("__record.closes"), 0);
    page(R"JS(document.getElementById("act").click())JS");
    EXPECT_EQ(page("__record.closes"), 1);
    EXPECT_EQ(page("location.pathname.endsWith('/assets/index.html')"), true) << "the click navigated away";
}

TEST_F(StartPage, StoppedSaysTheEngineStoppedAndOffersQuitForGood)
{
    for (bool after_waiting : { false, true }) {
        SCOPED_TRACE(after_waiting ? "after waiting" : "from starting");
        ASSERT_TRUE(view().load_file(page_file));
        if (after_waiting)
            deliver("sidecar-waiting", waiting_payload);
        deliver("sidecar-stopped", stopped_payload);
        json now = state();
        EXPECT_FALSE(now["waiting"]);
        EXPECT_EQ(now["line"], stopped_line);
        EXPECT_EQ(now["detail"], stopped_detail(support_address()));
        EXPECT_TRUE(now["detail_shown"]);
        EXPECT_EQ(now["detail_announced"], "alert assertive");
        EXPECT_EQ(now["act"], "Quit");
        EXPECT_TRUE(now["act_shown"]);
        EXPECT_EQ(now["centre_running"], 0);
        expect_payload_in_details(now, stopped_payload);

        deliver("sidecar-waiting", waiting_payload);
        EXPECT_EQ(state(), now) << "a late waiting line covered it";
    }
    page(R"JS(document.getElementById("act").click())JS");
    EXPECT_EQ(page("__record.closes"), 1);
}

// The same page as the macOS build shows it: the failure text asks which Mac.
class StartPageOnAMac : public StartPage {
protected:
    static void SetUpTestSuite() { open_view(std::string(mac_platform) + interface_stub); }
};

TEST_F(StartPageOnAMac, FailureAsksWhichMac)
{
    ASSERT_EQ(page("navigator.platform"), "MacIntel");
    deliver("sidecar-failed", failure_payload);
    EXPECT_EQ(state()["detail"], failed_detail(support_address(), mac_question));
}

// Reduced motion as the system asks for it: WebKitGTK follows the toolkit's "gtk-enable-animations" setting.
class StartPageReducedMotion : public StartPage {
protected:
    static void SetUpTestSuite()
    {
        PageView::initialise_toolkit();
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        StartPage::SetUpTestSuite();
    }

    static void TearDownTestSuite()
    {
        StartPage::TearDownTestSuite();
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
    }
};

TEST_F(StartPageReducedMotion, TheCentreCellIsStillInEveryState)
{
    ASSERT_EQ(page("matchMedia('(prefers-reduced-motion: reduce)').matches"), true)
        << "the web view does not report the system's reduced-motion request";

    json now = state();
    EXPECT_TRUE(now["waiting"]);
    EXPECT_EQ(now["line"], starting_line);
    EXPECT_EQ(now["centre_animation"], "none");
    EXPECT_EQ(now["centre_running"], 0);

    deliver("sidecar-waiting", waiting_payload);
    now = state();
    EXPECT_EQ(now["detail"], waiting_detail);
    EXPECT_EQ(now["centre_animation"], "none");
    EXPECT_EQ(now["centre_running"], 0);

    deliver("sidecar-failed", failure_payload);
    now = state();
    expect_failed(now);
}

}
}
