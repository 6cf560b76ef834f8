/*
 * Chooses where and how large a window opens from its saved state, and turns the saved states of
 * windows into JSON and back. place_window first takes the frame's extents off the work areas,
 * then follows one of three ways: no areas, no saved state, or the area that shares the most
 * pixels with the saved frame. Reading is all or nothing, so one malformed entry fails the whole
 * text. Nothing is kept between calls.
 */
#include "framework/WindowPlacement.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrek::framework {

namespace {

using nlohmann::json;

// The shared area in square pixels. Spans of 0 to 100 and 60 to 200 share 100 - 60 = 40;
// rectangles that only touch give a width or height of 0 and so count as no overlap.
long long overlap(Rect const& a, Rect const& b)
{
    long long width = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    long long height = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

// The size made to fit the area, and at least 1 by 1.
std::pair<int, int> fit(int width, int height, Rect const& area)
{
    // The upper bound is raised to 1 because std::clamp needs it to be no lower than the lower
    // one, and an area less its extents may be zero or negative.
    return { std::clamp(width, 1, std::max(area.width, 1)), std::clamp(height, 1, std::max(area.height, 1)) };
}

Placement centred(int width, int height, Rect const& area)
{
    auto [fitted_width, fitted_height] = fit(width, height, area);
    // An area at x 100 that is 1000 wide places a width of 800 at 100 + 200 / 2 = 200. A size cut
    // down to the area's own leaves an offset of 0.
    Rect frame { area.x + (area.width - fitted_width) / 2, area.y + (area.height - fitted_height) / 2, fitted_width,
        fitted_height };
    return { frame, fitted_width, fitted_height, false };
}

std::optional<int> integer(json const& entry, char const* name)
{
    auto found = entry.find(name);
    // find() gives end() for an entry that is not an object, so such an entry ends here too. A
    // number written as 3.0 is a float and is refused.
    if (found == entry.end() || !found->is_number_integer())
        return std::nullopt;
    auto value = found->get<long long>();
    if (value < -1'000'000 || value > 1'000'000)
        return std::nullopt;
    return static_cast<int>(value);
}

}

Placement place_window(std::optional<WindowState> const& saved, int configured_width, int configured_height,
    std::span<Rect const> work_areas, std::size_t primary, Extents const& extents)
{
    // Each area less the frame's extents at its right and bottom: a frame placed in the area at the usual corner
    // then holds a content that fits the rest.
    std::vector<Rect> for_content;
    // With 10 on the left and right, an area 1920 wide leaves 1900. The corner stays as it is
    // because places are the frame's, while sizes are the content's.
    for (auto const& area : work_areas)
        for_content.push_back({ area.x, area.y, area.width - extents.left - extents.right,
            area.height - extents.top - extents.bottom });
    work_areas = for_content;

    if (work_areas.empty()) {
        if (saved)
            return { saved->frame, saved->frame.width, saved->frame.height, saved->maximized };
        return { std::nullopt, configured_width, configured_height, false };
    }
    // An index past the end picks the last area.
    auto const& main_area = work_areas[std::min(primary, work_areas.size() - 1)];
    if (!saved) {
        auto [width, height] = fit(configured_width, configured_height, main_area);
        return { std::nullopt, width, height, false };
    }

    Rect const* landing = nullptr;
    // Starting at 0 with a strict comparison means that an area without overlap is never chosen,
    // and that the earlier area wins a tie.
    long long best = 0;
    for (auto const& area : work_areas) {
        if (auto shared = overlap(saved->frame, area); shared > best) {
            best = shared;
            landing = &area;
        }
    }
    if (!landing)
        return centred(configured_width, configured_height, main_area);

    auto [width, height] = fit(saved->frame.width, saved->frame.height, *landing);
    // In an area from 0 to 1900, a window 400 wide saved at x 1800 moves to 1900 - 400 = 1500. The
    // size must be fitted first: a width of 2000 would put the upper bound at -100, below the
    // lower one.
    Rect frame { std::clamp(saved->frame.x, landing->x, landing->x + landing->width - width),
        std::clamp(saved->frame.y, landing->y, landing->y + landing->height - height), width, height };
    return { frame, width, height, saved->maximized };
}

std::expected<std::map<std::string, WindowState, std::less<>>, std::string> read_window_states(std::string_view text)
{
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the same check.
    auto document = json::parse(text, nullptr, false);
    if (!document.is_object())
        return std::unexpected(std::string("it is not a JSON object"));
    std::map<std::string, WindowState, std::less<>> states;
    for (auto const& [label, entry] : document.items()) {
        auto x = integer(entry, "x");
        auto y = integer(entry, "y");
        auto width = integer(entry, "width");
        auto height = integer(entry, "height");
        auto maximized = entry.is_object() ? entry.find("maximized") : entry.end();
        if (!x || !y || !width || !height || *width < 1 || *height < 1 || maximized == entry.end()
            || !maximized->is_boolean())
            return std::unexpected("the window " + label + " has no valid place, size and maximised state");
        states[label] = { { *x, *y, *width, *height }, maximized->get<bool>() };
    }
    return states;
}

std::string write_window_states(std::map<std::string, WindowState, std::less<>> const& states)
{
    // Starting from an object makes an empty map come out as {}, which reads back; a plain json
    // value would be written as null and be refused.
    json document = json::object();
    for (auto const& [label, state] : states) {
        document[label] = { { "x", state.frame.x }, { "y", state.frame.y }, { "width", state.frame.width },
            { "height", state.frame.height }, { "maximized", state.maximized } };
    }
    return document.dump(2) + "\n";
}

}
