#pragma once

#include <cstdint>
#include <optional>

namespace tovrek {

// How far the start-up has come, as the main thread sees it. The engine launches while the window is being made, so
// the engine page is shown once both the engine answers and the main window exists, in whichever order they come.
// Main thread only.
struct StartupStage {
    bool window_created = false;
    std::optional<std::uint16_t> engine_port; // of an engine that answered and has not ended
    bool page_given_up = false; // the window's page ended too often: the window stays on the start page
};

}
