#pragma once

// A window's keyboard shortcuts, as the toolkit's accelerators: Ctrl+Q and Ctrl+W ask to close the window (its close
// request decides, as for the close button), Ctrl+P prints the page. Accelerators come before the page sees the
// key, so a page cannot take them over. Each acts once per press of its key: the repeats of a held key are ignored.
// No other browser keys are added. Main thread only.

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace tovrek::framework::gtk {

struct ShortcutActions {
    std::function<void()> close;
    std::function<void()> print;
};

// Adds the shortcuts to the window for as long as it exists.
void add_shortcuts(GtkWindow* window, ShortcutActions actions);

}
