#pragma once

// Remembers each window's size, place and maximised state in the state folder's window.json: restored when the
// window opens, within the work area of the monitor it lands on, and written when it closes. Main thread only.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "framework/Config.h"
#include "framework/WindowPlacement.h"

typedef struct _GtkWindow GtkWindow;

namespace tovrek::framework::gtk {

class WindowStateGtk {
public:
    // A handful of windows take a few hundred bytes; anything much larger is not ours.
    static constexpr std::size_t max_file_size = 64 * 1024;

    // Reads the file, if there is one; a file that cannot be read or understood is logged once and ignored.
    // An empty path remembers nothing.
    explicit WindowStateGtk(std::filesystem::path file);
    ~WindowStateGtk();
    WindowStateGtk(WindowStateGtk const&) = delete;
    WindowStateGtk& operator=(WindowStateGtk const&) = delete;

    // Places the window, not yet shown, as it last closed (or at its configured size, fitted to the monitor) and
    // follows it until it is destroyed, when its state is written.
    void restore_and_follow(GtkWindow* window, WindowConfig const& config);

private:
    struct Followed;
    static int on_configure(GtkWindow*, void* event, Followed* followed);
    static int on_state(GtkWindow*, void* event, Followed* followed);
    static void on_destroy(GtkWindow*, Followed* followed);
    static void fit_frame(GtkWindow* window, Followed* followed);
    void write();

    std::filesystem::path m_file;
    std::map<std::string, WindowState, std::less<>> m_states;
    std::map<GtkWindow*, Followed*> m_followed;
};

}
