/*
 * Checks how a saved window is fitted to the monitors present now, and how window states are
 * written to text and read back. The placement tests are tables: each row passes a saved state and
 * the work areas to place_window with a configured size of 1440 by 940 and primary index 0, and
 * compares the whole result. Rectangles are x, y, width, height, and the work areas leave out
 * panels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "framework/WindowPlacement.h"

using namespace tovrek::framework;

namespace {

// Two monitors side by side; the left one, primary, has a 32-pixel panel at the top.
std::vector<Rect> const two_monitors = { { 0, 32, 1920, 1048 }, { 1920, 0, 1280, 1024 } };

}

TEST(WindowPlacement, SavedStateIsKeptInsideTheWorkAreaItLandsOn)
{
    struct Case {
        char const* name;
        std::optional<WindowState> saved;
        std::vector<Rect> areas;
        Placement expected;
    };
    // Some rows worked out: at x 1800 a 1000 wide window has 120 pixels on the left monitor and
    // 880 on the right, so the right one is used, with x raised to 1920 and y lowered to 1024 -
    // 700 = 324. From x 2900 it would end at 3900, so x becomes 3200 - 1000 = 2200. Centring gives
    // x (1920 - 1440) / 2 = 240 and y 32 + (1048 - 940) / 2 = 86. A saved maximised flag is
    // dropped when its monitor is gone.
    Case const cases[] = {
        { "fits: kept as it was", WindowState { { 200, 150, 1000, 700 }, false }, two_monitors,
            { Rect { 200, 150, 1000, 700 }, 1000, 700, false } },
        { "maximised stays maximised, with its size for later", WindowState { { 200, 150, 1000, 700 }, true },
            two_monitors, { Rect { 200, 150, 1000, 700 }, 1000, 700, true } },
        { "above the panel: moved below it", WindowState { { 100, 0, 800, 600 }, false }, two_monitors,
            { Rect { 100, 32, 800, 600 }, 800, 600, false } },
        { "saved for a larger screen: shrunk to the work area", WindowState { { 50, 50, 2880, 1880 }, false },
            two_monitors, { Rect { 0, 32, 1920, 1048 }, 1920, 1048, false } },
        { "mostly on the second monitor: clamped to that one", WindowState { { 1800, 500, 1000, 700 }, false },
            two_monitors, { Rect { 1920, 324, 1000, 700 }, 1000, 700, false } },
        { "half off the right edge", WindowState { { 2900, 100, 1000, 700 }, false }, two_monitors,
            { Rect { 2200, 100, 1000, 700 }, 1000, 700, false } },
        { "on a monitor that is gone: configured size, centred on the primary",
            WindowState { { 4000, 100, 1000, 700 }, true }, two_monitors,
            { Rect { 240, 86, 1440, 940 }, 1440, 940, false } },
        { "fits no monitor and the configured size is too big as well",
            WindowState { { -5000, -5000, 100, 100 }, false }, { { 0, 0, 1440, 900 } },
            { Rect { 0, 0, 1440, 900 }, 1440, 900, false } },
        { "no saved state: configured size, fitted, place left alone", std::nullopt, { { 0, 0, 1440, 900 } },
            { std::nullopt, 1440, 900, false } },
        { "no saved state, room enough", std::nullopt, two_monitors, { std::nullopt, 1440, 940, false } },
        { "no monitors known: nothing to clamp to", WindowState { { 10, 20, 3000, 2000 }, false }, {},
            { Rect { 10, 20, 3000, 2000 }, 3000, 2000, false } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(place_window(c.saved, 1440, 940, c.areas, 0), c.expected) << c.name;
    }
}

// A window manager's frame around the content (a title bar, thin borders): frame and content fit together, so a
// full-height window does not hang out of the work area by its title bar.
TEST(WindowPlacement, TheFramesExtentsFitInTheWorkAreaToo)
{
    // Together 2 pixels across and 38 down, which the content has to give up when the window fills
    // a work area.
    Extents const frame { 1, 1, 37, 1 };
    struct Case {
        char const* name;
        std::optional<WindowState> saved;
        std::vector<Rect> areas;
        Placement expected;
    };
    // The position is the frame's corner, while width and height are the content's. So a full work
    // area leaves 1920 - 2 = 1918 by 1048 - 38 = 1010, the right edge gives x 3200 - 1002 = 2198,
    // and centring the framed 1442 by 978 gives x 239 and y 32 + 35 = 67.
    Case const cases[] = {
        { "fits with its frame: kept as it was", WindowState { { 200, 150, 1000, 700 }, false }, two_monitors,
            { Rect { 200, 150, 1000, 700 }, 1000, 700, false } },
        { "saved for a larger screen: content and frame fill the work area",
            WindowState { { 50, 50, 2880, 1880 }, false }, two_monitors,
            { Rect { 0, 32, 1918, 1010 }, 1918, 1010, false } },
        { "half off the right edge: the frame's right border inside", WindowState { { 2900, 100, 1000, 700 }, false },
            two_monitors, { Rect { 2198, 100, 1000, 700 }, 1000, 700, false } },
        { "on a monitor that is gone: the framed window centred", WindowState { { 4000, 100, 1000, 700 }, false },
            two_monitors, { Rect { 239, 67, 1440, 940 }, 1440, 940, false } },
        { "no saved state: the configured size less the frame", std::nullopt, { { 0, 0, 1440, 900 } },
            { std::nullopt, 1438, 862, false } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(place_window(c.saved, 1440, 940, c.areas, 0, frame), c.expected) << c.name;
    }
}

TEST(WindowPlacement, StateFileRoundTripsAndAnythingElseIsRefused)
{
    // The negative x is valid, as a monitor may lie to the left of the primary one, and must
    // survive the round trip.
    std::map<std::string, WindowState, std::less<>> states {
        { "main", { { 200, 150, 1000, 700 }, false } },
        { "other", { { -1920, 0, 800, 600 }, true } },
    };
    auto read = read_window_states(write_window_states(states));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, states);
    // An object without windows is a valid file, unlike the empty text and the empty array below.
    EXPECT_TRUE(read_window_states("{}").has_value());

    // Besides broken JSON and wrong top-level types, each text spoils one thing: a missing
    // maximized, a zero width, a fractional x, a height beyond 32 bits, a string for a boolean, an
    // array for a window. A single bad window refuses the whole text.
    for (char const* corrupt : { "", "{", "[]", "null", R"({"main":{"x":1,"y":2,"width":3,"height":4}})",
             R"({"main":{"x":1,"y":2,"width":0,"height":4,"maximized":false}})",
             R"({"main":{"x":1.5,"y":2,"width":3,"height":4,"maximized":false}})",
             R"({"main":{"x":1,"y":2,"width":3,"height":99999999999,"maximized":false}})",
             R"({"main":{"x":1,"y":2,"width":3,"height":4,"maximized":"no"}})", R"({"main":[1,2,3,4]})" }) {
        EXPECT_FALSE(read_window_states(corrupt).has_value()) << corrupt;
    }
}
