#pragma once

// The print panel of a window's page. It does not block: the panel is an ordinary window, and printing starts
// when the user confirms it. One panel per window at a time. Main thread only.

#include <expected>
#include <map>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace tovrek::framework::gtk {

class WindowGtk;

class Printing {
public:
    ~Printing();

    // Opens the panel for the page the window shows. Fails with the reason when it cannot.
    std::expected<void, std::string> open(WindowGtk& window);

    // Closes every panel still open, printing nothing.
    void close_all();

private:
    std::map<std::string, GtkWidget*, std::less<>> m_panels; // window label → its open panel
};

}
