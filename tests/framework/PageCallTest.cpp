/*
 * Checks parse_page_call, which turns a path and a JSON body into a page call or into a text
 * saying why it is refused. The first test builds bodies just inside and just past the size and
 * depth limits with the helpers below, and tells from the refusal text which check answered. The
 * second test shows that a body at the depth limit comes through with its values whole, and that
 * malformed calls within the limits get refusal texts of their own.
 */
#include <string>

#include <gtest/gtest.h>

#include "framework/PageCall.h"
#include "framework/PageInterface.h"

using namespace tovrek::framework;

namespace {

constexpr char const* too_deep = "the call is nested deeper than 64 levels";
constexpr char const* too_large = "the call is larger than 1 MiB";

std::string repeated(std::string const& text, std::size_t times)
{
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// An invoke body whose args are arrays nested `depth` levels deep; the body itself is one level more.
std::string invoke_with_nested_args(std::size_t depth)
{
    return R"({"name":"print_window","args":)" + repeated("[", depth) + repeated("]", depth) + "}";
}

// An invoke body of exactly `size` bytes, padded inside a string.
std::string invoke_of_size(std::size_t size)
{
    // The frame takes 33 bytes, 31 in the head and 2 in the tail, so a body of 1,048,576 bytes
    // holds 1,048,543 letters of padding. A size below 33 would wrap the unsigned subtraction, so
    // callers must ask for at least that.
    std::string const head = R"({"name":"print_window","args":")";
    std::string const tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}

TEST(PageCall, RefusesBodiesOverTheLimitsBeforeParsing)
{
    struct Case {
        char const* name;
        std::string path;
        std::string body;
        char const* refusal; // nullptr: the call is read
    };
    // The refusal text shows the order of the checks. Size comes first, as the body both large and
    // deep is called too large. Depth comes before JSON and path, as unclosed brackets and an
    // unknown path are still called too deep. The 100 stray closing brackets must not take the
    // count below zero, or the 65 openings after them would only bring it to -35 and pass.
    Case const cases[] = {
        { "64 levels in all", "/invoke", invoke_with_nested_args(63), nullptr },
        { "65 levels", "/invoke", invoke_with_nested_args(64), too_deep },
        { "200,000 levels", "/invoke", invoke_with_nested_args(200000), too_deep },
        { "100,000 objects", "/invoke", R"({"name":"print_window","args":)" + repeated(R"({"a":)", 100000) + "1"
                + repeated("}", 100000) + "}", too_deep },
        { "200,000 levels, never closed", "/invoke", repeated("[", 200000), too_deep },
        { "deep after stray closing brackets", "/invoke", repeated("]", 100) + repeated("[", 65), too_deep },
        { "deep emitted payload", "/event/emit", R"({"event":"e","payload":)" + repeated("[", 64) + repeated("]", 64)
                + "}", too_deep },
        { "deep, on a path that does not exist", "/nowhere", repeated("[", 1000), too_deep },
        { "brackets inside strings", "/invoke", R"({"name":"print_window","args":")" + repeated("[{", 1000) + R"("})",
            nullptr },
        { "brackets after an escaped quote", "/invoke", R"({"name":"print_window","args":"\"[[[[\\"})", nullptr },
        { "exactly 1 MiB", "/invoke", invoke_of_size(max_call_size), nullptr },
        { "1 MiB and a byte", "/invoke", invoke_of_size(max_call_size + 1), too_large },
        { "large and deep", "/invoke", repeated("[", max_call_size + 1), too_large },
    };
    for (auto const& c : cases) {
        auto call = parse_page_call(c.path, c.body);
        if (c.refusal) {
            ASSERT_FALSE(call.has_value()) << c.name;
            EXPECT_EQ(call.error(), c.refusal) << c.name;
        } else {
            // The text after << is built only when the check fails, so error() is not asked of a
            // call that was read.
            EXPECT_TRUE(call.has_value()) << c.name << ": " << call.error();
        }
    }
}

TEST(PageCall, CallsWithinTheLimitsKeepTheirValues)
{
    auto invoke = parse_page_call("/invoke", invoke_with_nested_args(63));
    ASSERT_TRUE(invoke.has_value()) << invoke.error();
    EXPECT_EQ(invoke->kind, PageCallKind::Invoke);
    EXPECT_EQ(invoke->name, "print_window");
    EXPECT_EQ(invoke->value.dump(), repeated("[", 63) + repeated("]", 63));

    // A payload at the deepest level a page may send reaches the other pages whole.
    auto payload = R"({"a":)" + repeated("[", 62) + R"("x")" + repeated("]", 62) + "}";
    // The body adds one level, the payload's object another and its arrays 62, which makes exactly
    // 64.
    auto emit = parse_page_call("/event/emit", R"({"event":"ping","payload":)" + payload + "}");
    ASSERT_TRUE(emit.has_value()) << emit.error();
    EXPECT_EQ(emit->kind, PageCallKind::Emit);
    EXPECT_EQ(emit->name, "ping");
    EXPECT_EQ(event_dispatch_script(emit->name, emit->value),
        R"(window.__tovrek && window.__tovrek.__dispatch("ping", )" + payload + ");");

    // What was there before the limits stays: the body must be JSON and carry what the call needs.
    struct Case {
        char const* path;
        char const* body;
        char const* refusal;
    };
    // The null sent to /nowhere is good JSON, so there the path is what gets refused; the nested
    // list is good JSON too, but has no place for a name.
    Case const refused[] = {
        { "/invoke", R"({"name":"print_window")", "the call's body is not JSON" },
        { "/invoke", R"({"args":[]})", "the call carries no name" },
        { "/invoke", R"([[["print_window"]]])", "the call carries no object" },
        { "/event/emit", R"({"payload":1})", "the call carries no event" },
        { "/nowhere", "null", "there is no such call" },
    };
    for (auto const& c : refused) {
        auto call = parse_page_call(c.path, c.body);
        ASSERT_FALSE(call.has_value()) << c.body;
        EXPECT_EQ(call.error(), c.refusal) << c.body;
    }
}
