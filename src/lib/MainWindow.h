#pragma once

#include <string_view>

namespace tovrek {

// The label of the one window (and its web view) that every part of the shell finds it by.
inline constexpr std::string_view main_window = "main";

// The window's first page, embedded in the application: it shows how the start goes, and why it failed.
inline constexpr std::string_view start_page = "index.html";

}
