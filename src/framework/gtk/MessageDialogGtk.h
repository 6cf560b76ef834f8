#pragma once

// Native message dialogs that do not block: shown at once, answered later through a callback. They belong to no
// window, and several may be open at a time, but never two that ask the same. Main thread only.

#include <functional>
#include <map>

#include "framework/Platform.h"

typedef struct _GtkWidget GtkWidget;

namespace tovrek::framework::gtk {

class MessageDialogs {
public:
    ~MessageDialogs();

    // Shows the dialog, or brings the open one that asks exactly the same to the front; that one's answer goes to
    // its own callback, and this callback is dropped.
    void show(MessageDialog const& dialog, std::function<void(DialogAnswer)> on_answer);

    // Closes every dialog still open without answering it (the application is ending).
    void close_all();

private:
    std::map<GtkWidget*, MessageDialog> m_open; // each open dialog and what it asks
};

}
