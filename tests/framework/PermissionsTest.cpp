/*
 * Checks which page calls the permission table admits, and how calls are read from a path and a
 * body. The application's own config files are read from the source tree and parsed into a Config,
 * from which Permissions is built; is_admitted then answers for a window, an origin and a
 * PageCall. Origin patterns are tested on their own through origin_matches. The two PageCall tests
 * at the end use no table and go through parse_page_call alone.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/PageCall.h"
#include "framework/Permissions.h"

using namespace tovrek::framework;

namespace {

// A file that cannot be opened raises no error here: its text comes back empty and goes to
// parse_config as it is.
std::string text_of(char const* path)
{
    std::ifstream file(std::string(TOVREK_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The permission table as the application ships it: the build compiles config/permissions.json in unchanged.
Config shipped()
{
    auto config = parse_config(text_of("config/tovrek.json"), text_of("config/permissions.json"));
    // ASSERT_TRUE would not compile here, because it returns without a value and this function
    // returns a Config. After a failed check the test goes on with a default Config, so cases
    // further down may fail as well; the message here is then the one to read first.
    EXPECT_TRUE(config.has_value()) << config.error();
    return config.value_or(Config {});
}

}

TEST(Permissions, OriginPatterns)
{
    struct Case {
        char const* pattern;
        char const* origin;
        bool matches;
    };
    Case const cases[] = {
        { "local", "tovrek://localhost", true },
        { "local", "tovrek://localhost:1", false },
        { "local", "tovrek://other", false },
        { "local", "http://127.0.0.1:5000", false },
        { "local", "null", false },
        { "http://127.0.0.1:*", "http://127.0.0.1:5000", true },
        { "http://127.0.0.1:*", "http://127.0.0.1:1", true },
        { "http://127.0.0.1:*", "http://127.0.0.1:65535", true },
        { "http://127.0.0.1:*", "http://127.0.0.1", true }, // port 80, which the origin leaves out
        { "http://127.0.0.1:*", "http://127.0.0.1:65536", false },
        { "http://127.0.0.1:*", "http://127.0.0.1:0", false },
        { "http://127.0.0.1:*", "http://127.0.0.1:08080", false },
        { "http://127.0.0.1:*", "http://127.0.0.1:", false },
        { "http://127.0.0.1:*", "http://127.0.0.1:80a", false },
        { "http://127.0.0.1:*", "http://127.0.0.1.example.com:5000", false },
        { "http://127.0.0.1:*", "http://127.0.0.10:5000", false },
        { "http://127.0.0.1:*", "http://localhost:5000", false },
        { "http://127.0.0.1:*", "https://127.0.0.1:5000", false },
        { "http://127.0.0.1:*", "http://127.0.0.2:5000", false },
        { "http://127.0.0.1:*", "http://[::1]:5000", false },
        { "http://127.0.0.1:*", "null", false },
        { "http://127.0.0.1:*", "", false },
        { "http://127.0.0.1:5000", "http://127.0.0.1:5000", true },
        { "http://127.0.0.1:5000", "http://127.0.0.1:5001", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(origin_matches(c.pattern, c.origin), c.matches) << c.pattern << " vs " << c.origin;
}

TEST(Permissions, TheShippedTableByWindowOriginAndName)
{
    Permissions permissions(shipped());
    struct Case {
        char const* window;
        char const* origin;
        PageCallKind kind;
        char const* name;
        bool admitted;
    };
    // Window, origin and call decide a row together: print_window is admitted in main from http
    // port 41234, but not from the same address over https, nor in the window other from the start
    // page's origin. A command has to be listed by its exact name, and a trailing space is enough
    // to refuse it. Emit from the start page passes with a name as arbitrary as anything.
    Case const cases[] = {
        // The start page: commands, page rights, closing its window.
        { "main", "tovrek://localhost", PageCallKind::Invoke, "print_window", true },
        { "main", "tovrek://localhost", PageCallKind::Invoke, "tovrek_check_update", true },
        { "main", "tovrek://localhost", PageCallKind::Invoke, "tovrek_restart_to_update", true },
        { "main", "tovrek://localhost", PageCallKind::Listen, "sidecar-failed", true },
        { "main", "tovrek://localhost", PageCallKind::Unlisten, "sidecar-failed", true },
        { "main", "tovrek://localhost", PageCallKind::Emit, "anything", true },
        { "main", "tovrek://localhost", PageCallKind::CloseWindow, "", true },
        { "main", "tovrek://localhost", PageCallKind::AppInfo, "", true },
        // The engine page: the commands and nothing else.
        { "main", "http://127.0.0.1:41234", PageCallKind::Invoke, "print_window", true },
        { "main", "http://127.0.0.1:41234", PageCallKind::Invoke, "tovrek_check_update", true },
        { "main", "http://127.0.0.1:41234", PageCallKind::Invoke, "tovrek_restart_to_update", true },
        { "main", "http://127.0.0.1", PageCallKind::Invoke, "tovrek_restart_to_update", true },
        { "main", "http://127.0.0.1:41234", PageCallKind::Unlisten, "sidecar-failed", false },
        { "main", "http://127.0.0.1:41234", PageCallKind::Listen, "sidecar-failed", false },
        { "main", "http://127.0.0.1:41234", PageCallKind::Emit, "sidecar-failed", false },
        { "main", "http://127.0.0.1:41234", PageCallKind::CloseWindow, "", false },
        { "main", "http://127.0.0.1:41234", PageCallKind::AppInfo, "", false },
        // Names not in the table, compared byte for byte.
        { "main", "tovrek://localhost", PageCallKind::Invoke, "print_windows", false },
        { "main", "tovrek://localhost", PageCallKind::Invoke, "Print_window", false },
        { "main", "tovrek://localhost", PageCallKind::Invoke, "", false },
        { "main", "http://127.0.0.1:41234", PageCallKind::Invoke, "print_window ", false },
        { "main", "tovrek://localhost", PageCallKind::Invoke, "plugin:updater|install", false },
        // Another window, another origin, an opaque origin.
        { "other", "tovrek://localhost", PageCallKind::Invoke, "print_window", false },
        { "other", "tovrek://localhost", PageCallKind::Listen, "sidecar-failed", false },
        { "", "tovrek://localhost", PageCallKind::Invoke, "print_window", false },
        { "main", "http://localhost:41234", PageCallKind::Invoke, "print_window", false },
        { "main", "https://127.0.0.1:41234", PageCallKind::Invoke, "print_window", false },
        { "main", "null", PageCallKind::Invoke, "print_window", false },
        { "main", "null", PageCallKind::Listen, "sidecar-failed", false },
    };
    for (auto const& c : cases) {
        // The call is put together by hand, so these rows test the table and do not depend on
        // parse_page_call. Its value keeps its default, since the rows differ only in window,
        // origin, kind and name.
        PageCall call;
        call.kind = c.kind;
        call.name = c.name;
        EXPECT_EQ(is_admitted(permissions, c.window, c.origin, call), c.admitted)
            << c.window << " " << c.origin << " " << static_cast<int>(c.kind) << " " << c.name;
    }
}

TEST(Permissions, NoGrantsAdmitNothing)
{
    // The permission p is defined with the command c and the right to listen, but no grant hands
    // it to a window or an origin. The questions below use exactly these defined names, so a
    // refusal shows that a definition alone admits nothing, and not merely that a name was
    // unknown.
    auto config = parse_config(R"({"productName": "T", "version": "1.0.0"})",
        R"({"permissions": {"p": {"commands": ["c"], "rights": ["event:listen"]}}, "grants": []})");
    ASSERT_TRUE(config.has_value());
    Permissions permissions(*config);
    EXPECT_FALSE(permissions.allows_command("main", "tovrek://localhost", "c"));
    EXPECT_FALSE(permissions.allows_right("main", "tovrek://localhost", "event:listen"));
}

TEST(PageCall, ReadsEachKindFromPathAndBody)
{
    auto invoke = parse_page_call("/invoke", R"({"name": "print_window", "args": {"a": 1}})");
    ASSERT_TRUE(invoke.has_value()) << invoke.error();
    EXPECT_EQ(invoke->kind, PageCallKind::Invoke);
    EXPECT_EQ(invoke->name, "print_window");
    // nlohmann::json reads a list of pairs that start with a text as an object, so the value
    // expected here is an object with the key a, not an array.
    EXPECT_EQ(invoke->value, nlohmann::json({ { "a", 1 } }));

    // Missing args are no error: the call is read and its value is null. A missing name is one, as
    // the case with args alone in RefusesMalformedCalls shows.
    auto no_args = parse_page_call("/invoke", R"({"name": "x"})");
    ASSERT_TRUE(no_args.has_value());
    EXPECT_TRUE(no_args->value.is_null());

    auto listen = parse_page_call("/event/listen", R"({"event": "sidecar-failed"})");
    ASSERT_TRUE(listen.has_value());
    EXPECT_EQ(listen->kind, PageCallKind::Listen);
    EXPECT_EQ(listen->name, "sidecar-failed");

    auto emit = parse_page_call("/event/emit", R"({"event": "e", "payload": [1, "two"]})");
    ASSERT_TRUE(emit.has_value());
    EXPECT_EQ(emit->kind, PageCallKind::Emit);
    EXPECT_EQ(emit->value, nlohmann::json::array({ 1, "two" }));

    EXPECT_EQ(parse_page_call("/event/unlisten", R"({"event": "e"})")->kind, PageCallKind::Unlisten);
    // Closing the window and asking for the app's info need neither a name nor an event, so a body
    // of null is enough here, though /invoke refuses it.
    EXPECT_EQ(parse_page_call("/window/close", "null")->kind, PageCallKind::CloseWindow);
    EXPECT_EQ(parse_page_call("/app/info", "null")->kind, PageCallKind::AppInfo);
}

TEST(PageCall, RefusesMalformedCalls)
{
    struct Case {
        char const* path;
        char const* body;
    };
    // Paths are compared whole and by case, so /invoke/ and /INVOKE are refused although their
    // body is good. The key has to fit the path as well: /event/listen wants event and does not
    // take name in its place. A name must be a text, so the number 5 is not converted. The rows
    // ask only whether a call is refused, not with which text.
    Case const cases[] = {
        { "/invoke", "" },
        { "/invoke", "{" },
        { "/invoke", "null" },
        { "/invoke", R"({"args": 1})" },
        { "/invoke", R"({"name": 5})" },
        { "/invoke", R"({"name": ""})" },
        { "/event/listen", R"({"name": "e"})" },
        { "/event/emit", R"(["e"])" },
        { "/invoke/", R"({"name": "x"})" },
        { "/INVOKE", R"({"name": "x"})" },
        { "/window/open", "null" },
        { "", "null" },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(parse_page_call(c.path, c.body).has_value()) << c.path << " " << c.body;
}
