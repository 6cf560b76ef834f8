#pragma once

// Native message dialogs that do not block: shown at once, answered later through a callback. They belong to no
// window, and several may be open at a time. Main thread only.

#include <functional>
#include <set>

#include "framework/Platform.h"

typedef struct _GtkWidget GtkWidget;

namespace tovrek::framework::gtk {

class MessageDialogs {
public:
    ~MessageDialogs();

    void show(MessageDialog const& dialog, std::function<void(DialogAnswer)> on_answer);

    // Closes every dialog still open without answering it (the application is ending).
    void close_all();

private:
    std::set<GtkWidget*> m_open;
};

}
