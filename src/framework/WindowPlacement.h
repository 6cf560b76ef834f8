#pragma once

// Where a window goes when it opens: the size, place and maximised state it had when it last closed, kept inside
// the work area of the monitor it lands on, and how that state is written down. Pure: the toolkit supplies the
// monitors' work areas and places the window.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::framework {

// In the toolkit's logical pixels (the same at any scale factor), the top-left corner and the size.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(Rect const&) const = default;
};

// A window as it closed: its place and size when not maximised, and whether it was maximised.
struct WindowState {
    Rect frame;
    bool maximized = false;

    bool operator==(WindowState const&) const = default;
};

struct Placement {
    std::optional<Rect> frame; // nothing: the configured size, placed as the toolkit and configuration decide
    int width = 0;             // the size to open at, always set
    int height = 0;
    bool maximized = false;

    bool operator==(Placement const&) const = default;
};

// What the window manager's frame (title bar, borders) adds on each side of the window's content.
struct Extents {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;

    bool operator==(Extents const&) const = default;
};

// The saved state clamped to the work area it overlaps most; a state that overlaps none falls back to the
// configured size, centred on the primary work area. Without a saved state the configured size is kept, only made
// to fit the primary work area, and no place is chosen. Sizes never drop below 1; no work areas, no clamping.
// Sizes are the content's and places the frame's: content and frame together fit the work area.
Placement place_window(std::optional<WindowState> const& saved, int configured_width, int configured_height,
    std::span<Rect const> work_areas, std::size_t primary, Extents const& extents = {});

// The states of all windows by label, as the state file holds them. Fails with the reason when the text is not
// such a file.
std::expected<std::map<std::string, WindowState, std::less<>>, std::string> read_window_states(std::string_view text);
std::string write_window_states(std::map<std::string, WindowState, std::less<>> const& states);

}
