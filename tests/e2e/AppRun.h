#pragma once

// Drives the real application for end-to-end tests: a bundle laid out in a temporary folder, the shell started in
// it with its output captured, and the X window it shows.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "Eventually.h"

namespace tovrek::e2e {

using namespace std::chrono_literals;

enum class Runtime {
    Present,
    Missing,
};

// A temporary folder holding Tovrek/ (bin/tovrek, lib/tovrek/resources/{node,app/}), a home and a data folder.
class TestBundle {
public:
    // engine_script: the server.js to ship (the fixture engine, the demo engine, ...); nullopt ships none.
    explicit TestBundle(std::optional<std::filesystem::path> engine_script, Runtime runtime = Runtime::Present);
    ~TestBundle();

    std::filesystem::path const& root() const { return m_root; }
    std::filesystem::path bundle() const { return m_root / "Tovrek"; }
    std::filesystem::path executable() const { return bundle() / "bin/tovrek"; }
    std::filesystem::path resources() const { return bundle() / "lib/tovrek/resources"; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path data() const { return m_root / "data"; }

private:
    std::filesystem::path m_root;
};

// Whether the shell shares this test's process group, or leads one of its own as a shell started from a terminal
// does (a terminal's Ctrl-C goes to that whole group).
enum class Group {
    Shared,
    Own,
};

// As a value in AppRun's environment: the variable is removed rather than set (no real value holds a NUL).
inline std::string const unset_variable { "\0", 1 };

// One run of the shell. Its standard output and error are captured line by line.
class AppRun {
public:
    enum class Stream {
        Out,
        Err,
    };

    // program: what to start instead of the bundle's own executable (an installed copy, a launcher); arguments: what
    // it gets after its name.
    AppRun(TestBundle const& bundle, std::map<std::string, std::string> env = {}, Group group = Group::Shared,
        std::optional<std::filesystem::path> program = std::nullopt, std::vector<std::string> arguments = {});
    ~AppRun(); // kills the shell and every engine it may have left, if still there

    pid_t pid() const { return m_pid; }

    // Both streams, in the order the lines arrived.
    std::vector<std::string> lines() const;
    std::vector<std::string> lines(Stream) const;
    // Lines of standard output that are not log lines: the shell writes nothing else there, engine output included.
    std::vector<std::string> stray_output() const;
    // Waits (bounded) for a line containing the text; returns it.
    std::optional<std::string> wait_for_line(std::string const& text, std::chrono::milliseconds limit = 20s) const;
    std::size_t count_lines(std::string const& text) const;

    void signal(int number) const;
    // To every process in the shell's own group (Group::Own), as a terminal's Ctrl-C does.
    void signal_group(int number) const;
    // Waits (bounded) for the shell to end; its wait status, or nothing if it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);
    bool running();

    // The run's unique mark: every process started from this run carries TOVREK_E2E_RUN=<mark> in its environment.
    std::string const& mark() const { return m_mark; }

private:
    void read_output(int fd, Stream);

    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_mark;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<Stream, std::string>> m_lines;
    std::thread m_out_reader;
    std::thread m_err_reader;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message"
bool is_log_line(std::string const& line);

// Makes this test process the subreaper of everything it starts: a shell killed in a test leaves its engine to us
// rather than to an init that may never reap it. AppRun reaps what it adopted when it ends.
void adopt_orphans();

// Processes whose environment carries TOVREK_E2E_RUN=<mark>.
std::vector<pid_t> processes_marked(std::string const& mark);
// Children of the process that have ended and were never reaped.
std::vector<pid_t> zombie_children(pid_t pid);
// Live children of the process whose command name starts with the prefix ("WebKitWebProces", "WebKit").
std::vector<pid_t> children_named(pid_t pid, std::string const& prefix);
// "pid: command line" of each, for messages.
std::string describe(std::vector<pid_t> const& pids);

using tovrek::testing::eventually;

// The title of the shell's window.
inline constexpr char const* window_title = "Tovrek";

// X11: top-level windows of a process by their title.
namespace x11 {
// Opens the test program's one X connection, kept until the program ends. Xvfb resets when its last client leaves,
// and a shell that connects during the reset is turned away ("the display could not be opened"); AppRun calls it
// before it starts the shell.
void hold_display();
std::optional<unsigned long> find_window(std::string const& title, std::chrono::milliseconds limit = 20s);
bool window_exists(std::string const& title);
// Viewable windows with this title.
std::size_t count_windows(std::string const& title);

// Where a window is on the screen and its size, in the screen's pixels.
struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(Geometry const&) const = default;
};
std::optional<Geometry> geometry(unsigned long window);

// What a window shows, as 0xRRGGBB pixels row by row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
std::optional<Image> capture(unsigned long window);
// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
void request_close(unsigned long window);
// Takes the keyboard focus away from every window.
void focus_nothing();
// Whether the keyboard focus is on the window or inside it.
bool has_focus(unsigned long window);
// Presses a key (an X keysym name such as "Escape" or "Return") in the window.
void press_key(unsigned long window, std::string const& key);
// Holds a key down in the window for a while, then lets it go.
void hold_key(unsigned long window, std::string const& key, std::chrono::milliseconds held);
// The text of the window's page as the page itself gives it: all of it selected and copied (Ctrl+A, Ctrl+C), then
// read from the clipboard. Nothing when the page copies nothing or the clipboard does not answer, within a few
// seconds each.
std::optional<std::string> copy_page_text(unsigned long window);
}

}
