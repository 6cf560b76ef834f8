/*
 * Starts the app from a throwaway bundle, records what it prints and watches it from outside
 * through /proc and the X server. A TestBundle lays out the folder; an AppRun starts the program
 * with its home there and a random mark in its environment, and two reader threads fill one line
 * list under a mutex. Child processes inherit the mark, which lets the destructor find and kill
 * what outlived the shell. Shell pids sit in a process-wide set so that reaping adopted orphans
 * leaves their exit statuses alone. The x11 functions share one display connection, open before
 * the first shell starts.
 */
#include "AppRun.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovrek::e2e {

namespace fs = std::filesystem;

namespace {

// Two random numbers in hex without padding, so the length varies: 0x1f and 0xa0 give "1fa0". The
// mark is only ever compared whole.
std::string random_mark()
{
    std::random_device device;
    std::ostringstream text;
    text << std::hex << device() << device();
    return text.str();
}

// Shells of runs that are still going: their exit statuses belong to their AppRun, never to the orphan reaper.
std::mutex live_shells_mutex;
// A pid enters in the same locked step that spawns the shell, and leaves in ~AppRun after the wait
// for its exit.
std::set<pid_t> live_shells;

// 'Z' for a zombie, '\0' when the process is gone; and its parent.
std::pair<char, pid_t> state_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces and ')'.
    // Counting from the last ')' skips it: "42 (a) b) S 7 ..." leaves "S 7 ...", hence state 'S'
    // and parent 7.
    auto close = text.rfind(')');
    // The file of a process that has gone reads as empty text, which has no ')' and ends here too.
    if (close == std::string::npos || close + 4 > text.size())
        return { '\0', 0 };
    std::istringstream rest(text.substr(close + 2));
    char state = '\0';
    pid_t parent = 0;
    rest >> state >> parent;
    return { state, parent };
}

// Reaps the ended processes that were left to this process (see adopt_orphans), except the shells of other runs.
void reap_adopted()
{
    // Held for the whole scan, so no shell can be started but not yet listed while its pid is
    // looked at.
    std::lock_guard lock(live_shells_mutex);
    for (auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        pid_t pid = std::stoi(name);
        auto [state, parent] = state_of(pid);
        // A process can wait only for its own children, hence the test of the parent. The status
        // is thrown away, which is why a listed shell must be passed over: its AppRun could never
        // learn how it ended.
        if (state == 'Z' && parent == getpid() && !live_shells.contains(pid))
            waitpid(pid, nullptr, WNOHANG);
    }
}

// Looks in /usr/bin first and resolves symbolic links, so the bundle's link names the real program
// file.
fs::path node_program()
{
    for (auto folder : { "/usr/bin", "/usr/local/bin" }) {
        fs::path candidate = fs::path(folder) / "node";
        if (fs::exists(candidate))
            return fs::canonical(candidate);
    }
    throw std::runtime_error("no Node.js on this machine");
}

}

// The folders are made before anything is copied, since copy_file makes no parent folders. Without
// an engine script the app folder stays empty, and without Runtime::Present there is no node link;
// a test can so start the shell with either one absent.
TestBundle::TestBundle(std::optional<fs::path> engine_script, Runtime runtime)
{
    std::string pattern = (fs::temp_directory_path() / "tovrek-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place, so the pattern is now the real path.
    m_root = pattern;
    fs::create_directories(bundle() / "bin");
    fs::create_directories(resources() / "app");
    fs::create_directories(home());
    fs::create_directories(data());
    fs::copy_file(TOVREK_E2E_APP, executable());
    if (runtime == Runtime::Present)
        fs::create_symlink(node_program(), resources() / "node");
    if (engine_script)
        fs::copy_file(*engine_script, resources() / "app/server.js");
}

TestBundle::~TestBundle()
{
    std::error_code ignored;
    // The error code keeps this from throwing out of a destructor. remove_all does not follow
    // symbolic links, so the node link goes and the Node.js it names stays.
    fs::remove_all(m_root, ignored);
}

// Builds the environment, the pipes and the argument list, spawns the shell, then starts the
// readers. The shell sees this process's variables, overlaid by the bundle's folders, overlaid by
// the caller's entries.
AppRun::AppRun(TestBundle const& bundle, std::map<std::string, std::string> env, Group group,
    std::optional<fs::path> program_path, std::vector<std::string> arguments)
    : m_mark(random_mark())
{
    // An X server by default resets when its last client leaves. A connection held by the test
    // process keeps that from happening between one shell's end and the next one's start.
    x11::hold_display();
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // Split at the first '=', as a value may hold more of them: "A=b=c" is A with the value
        // "b=c".
        auto equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment.erase("GS_OUTPUT_DIR");
    environment["HOME"] = bundle.home().string();
    environment["GS_DATA_DIR"] = bundle.data().string();
    environment["XDG_DATA_HOME"] = (bundle.home() / ".local/share").string();
    environment["XDG_CACHE_HOME"] = (bundle.home() / ".cache").string();
    environment["XDG_CONFIG_HOME"] = (bundle.home() / ".config").string();
    environment["XDG_STATE_HOME"] = (bundle.home() / ".local/state").string();
    // No session bus and no accessibility bus: on a desktop both belong to the session and outlive the app, but here
    // the toolkit would start them for the run (dbus-launch, at-spi) and they would outlive it.
    environment["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    environment["NO_AT_BRIDGE"] = "1";
    // Set on the shell and inherited by what it starts, unless a child is given another
    // environment; processes_marked searches for exactly this entry.
    environment["TOVREK_E2E_RUN"] = m_mark;
    // Applied last, so a test can override or remove any of the settings above, such as the
    // disabled session bus.
    for (auto& [name, value] : env) {
        if (value == unset_variable)
            environment.erase(name);
        else
            environment[name] = value;
    }
    std::vector<std::string> entries;
    for (auto& [name, value] : environment)
        entries.push_back(name + "=" + value);
    // Pointers are taken only once the list of entries is complete: a later push_back could move
    // the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int output[2];
    int errors[2];
    // Close-on-exec leaves the shell just the copies made on descriptors 1 and 2. It also keeps
    // other programs started meanwhile from inheriting a write end, which would hold back the
    // reader's end of file.
    if (pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group == Group::Own) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the shell's own pid, which is what signal_group
        // checks for.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::string program = program_path.value_or(bundle.executable()).string();
    std::vector<char*> argv { program.data() };
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int result;
    {
        // Spawning and listing are one step under the lock. Otherwise a shell that ended at once
        // could be reaped by another run's reap_adopted before its pid was listed.
        std::lock_guard lock(live_shells_mutex);
        result = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        if (result == 0)
            live_shells.insert(m_pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must go: while one is open the readers never see end of file, and
    // the joins in the destructor would not return.
    close(output[1]);
    close(errors[1]);
    if (result != 0) {
        close(output[0]);
        close(errors[0]);
        throw std::runtime_error(std::string("could not start the shell: ") + std::strerror(result));
    }
    // Each reader owns its descriptor from here and closes it. Both pipes are drained at the same
    // time, so a shell that fills one of them is not blocked while the other is read.
    m_out_reader = std::thread([this, fd = output[0]] { read_output(fd, Stream::Out); });
    m_err_reader = std::thread([this, fd = errors[0]] { read_output(fd, Stream::Err); });
}

// The order matters: the shell ends first, then whatever carries its mark, and the readers are
// joined last, because a surviving child may still hold a write end of the pipes.
AppRun::~AppRun()
{
    if (running()) {
        kill(m_pid, SIGKILL);
        wait_exit(10s);
    }
    {
        std::lock_guard lock(live_shells_mutex);
        // Once the shell has been waited for, the kernel may give its number to another process,
        // and a stale entry would shield that one from reaping. If the wait ran out, reap_adopted
        // may now take the shell itself.
        live_shells.erase(m_pid);
    }
    // An engine that outlived its shell (a test that failed half-way) must not outlive the test.
    for (pid_t pid : processes_marked(m_mark))
        kill(pid, SIGKILL);
    eventually([&] { return processes_marked(m_mark).empty(); }, 10s);
    // A killed process counts as unmarked as soon as it is a zombie, so the wait above can end
    // with zombies left over. Those that were handed to this process are collected here.
    reap_adopted();
    if (m_out_reader.joinable())
        m_out_reader.join();
    if (m_err_reader.joinable())
        m_err_reader.join();
}

// Runs on a reader thread until end of file. A read may end in mid-line, so the remainder waits in
// pending: "ab\ncd" followed by "e\n" gives the lines "ab" and "cde".
void AppRun::read_output(int fd, Stream stream)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no end of output; any other error is treated as
        // one.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.emplace_back(stream, pending.substr(0, newline));
            }
            m_changed.notify_all();
            pending.erase(0, newline + 1);
        }
    }
    // Output that ends without a newline still counts as a line.
    if (!pending.empty()) {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(stream, pending);
    }
    m_changed.notify_all();
    close(fd);
}

// Both streams in the order the readers stored them. As each stream has its own thread, lines of
// different streams may stand in another order than they were written.
std::vector<std::string> AppRun::lines() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> all;
    for (auto& [stream, line] : m_lines)
        all.push_back(line);
    return all;
}

std::vector<std::string> AppRun::lines(Stream wanted) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> some;
    for (auto& [stream, line] : m_lines)
        if (stream == wanted)
            some.push_back(line);
    return some;
}

// Looks at standard output alone; nothing on standard error is counted as stray.
std::vector<std::string> AppRun::stray_output() const
{
    std::vector<std::string> stray;
    for (auto& line : lines(Stream::Out))
        if (!is_log_line(line))
            stray.push_back(line);
    return stray;
}

// Each wake-up searches the list from its start, so a line that came before the call is found at
// once, and of several matches the earliest is returned. The text may stand anywhere in a line of
// either stream; nothing is returned when the limit passes.
std::optional<std::string> AppRun::wait_for_line(std::string const& text, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    m_changed.wait_for(lock, limit, [&] {
        for (auto& [stream, line] : m_lines)
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        return false;
    });
    return found;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t AppRun::count_lines(std::string const& text) const
{
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(),
        [&](std::string const& line) { return line.find(text) != std::string::npos; }));
}

// Meant for a shell whose status has not been taken yet: until then its pid stays reserved, even
// after it has ended.
void AppRun::signal(int number) const
{
    kill(m_pid, number);
}

// Signals the shell together with the children still in its group. The check holds only for a
// shell that leads a group; one started in the tests' group gets nothing, and neither do the
// tests.
void AppRun::signal_group(int number) const
{
    if (getpgid(m_pid) == m_pid)
        kill(-m_pid, number);
}

// Returns the raw waitpid status, to be read with WIFEXITED and its kin: exit code 3 is 768 on
// Linux. waitpid gives a status out once, so it is kept in m_status for later calls. Nothing is
// returned when the limit passes first.
std::optional<int> AppRun::wait_exit(std::chrono::milliseconds limit)
{
    if (m_status)
        return m_status;
    eventually([&] {
        int status;
        pid_t result = waitpid(m_pid, &status, WNOHANG);
        if (result == m_pid)
            m_status = status;
        return m_status.has_value();
    }, limit);
    return m_status;
}

// Not a pure question: if the shell has ended, this reaps it and stores its status.
bool AppRun::running()
{
    return !wait_exit(0ms).has_value();
}

// The whole line must fit: date, time, a source name without spaces or brackets, one of three
// levels, then a space. "[WARN] text" alone does not match, nor does a line with the level DEBUG.
bool is_log_line(std::string const& line)
{
    static std::regex const form(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\[\]\s]+\]\[(ERROR|WARN|INFO)\] .*)");
    return std::regex_match(line, form);
}

void adopt_orphans()
{
    // Descendants whose parent ends are now handed to this process instead of init, which is what
    // lets reap_adopted find them as its children.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::runtime_error("could not become a subreaper");
}

// Reads the environment each process was started with, a run of NUL-ended entries, and compares
// whole entries. A process that has gone, or whose environment may not be read, yields no entries
// and is passed over.
std::vector<pid_t> processes_marked(std::string const& mark)
{
    std::vector<pid_t> found;
    std::string wanted = "TOVREK_E2E_RUN=" + mark;
    for (auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream file(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(file, variable, '\0'))
            if (variable == wanted) {
                // A zombie keeps no environment; a live process that carries the mark counts.
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

// The kernel lists children under the thread that started them, so the lists of all threads are
// read. Unlike children_named, this throws when the process itself is gone.
std::vector<pid_t> zombie_children(pid_t pid)
{
    std::vector<pid_t> zombies;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;)
            if (state_of(child).first == 'Z')
                zombies.push_back(child);
    }
    return zombies;
}

// Linux cuts the name in comm to 15 characters, so a longer prefix never matches. Zombies are left
// out, and a process that has gone has no children here.
std::vector<pid_t> children_named(pid_t pid, std::string const& prefix)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.starts_with(prefix) && state_of(child).first != 'Z')
                found.push_back(child);
        }
    }
    return found;
}

// One line per process for failure messages. The arguments are separated by NULs, shown as spaces;
// a zombie has no command line and shows its number alone.
std::string describe(std::vector<pid_t> const& pids)
{
    std::string text;
    for (pid_t pid : pids) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        text += std::to_string(pid) + ": " + command + "\n";
    }
    return text;
}

namespace x11 {

namespace {

// Windows come and go while the tests walk the tree; Xlib's default handler would end the test process on the first
// BadWindow. A failed request just gives no answer.
int ignore_errors(Display*, XErrorEvent*)
{
    return 0;
}

// Opened on first use and never closed. A failed opening is remembered as null for the rest of the
// process, so the callers test for it.
Display* shared_display()
{
    static Display* const display = [] {
        XSetErrorHandler(ignore_errors);
        return XOpenDisplay(nullptr);
    }();
    return display;
}

// Borrows the shared display; its end closes nothing.
struct Connection {
    Display* display = shared_display();
};

}

void hold_display()
{
    shared_display();
}

namespace {

// Walks the tree depth first and returns the first window that has exactly this title and is
// viewable. A match that is not viewable does not stop the search, which goes on into its
// children.
std::optional<unsigned long> search(Display* display, Window window, std::string const& title)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
                return window;
        }
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<unsigned long> found;
    for (unsigned i = 0; i < count && !found; ++i)
        found = search(display, children[i], title);
    if (children)
        XFree(children);
    return found;
}

}

std::optional<unsigned long> find_window(std::string const& title, std::chrono::milliseconds limit)
{
    std::optional<unsigned long> found;
    eventually([&] {
        Connection x;
        if (x.display)
            found = search(x.display, DefaultRootWindow(x.display), title);
        return found.has_value();
    }, limit);
    return found;
}

bool window_exists(std::string const& title)
{
    Connection x;
    return x.display && search(x.display, DefaultRootWindow(x.display), title).has_value();
}

// A window's own x and y are relative to its parent, which may be a window manager's frame.
// Translating its corner (0, 0) to the root window gives the place on the screen.
std::optional<Geometry> geometry(unsigned long window)
{
    Connection x;
    if (!x.display)
        return std::nullopt;
    XWindowAttributes attributes;
    Window child = None;
    Geometry found;
    if (!XGetWindowAttributes(x.display, window, &attributes)
        || !XTranslateCoordinates(x.display, window, DefaultRootWindow(x.display), 0, 0, &found.x, &found.y, &child))
        return std::nullopt;
    found.width = attributes.width;
    found.height = attributes.height;
    return found;
}

std::size_t count_windows(std::string const& title)
{
    Connection x;
    if (!x.display)
        return 0;
    std::size_t count = 0;
    // Unlike search, this goes on below a match and through all siblings. The lambda gets itself
    // as an argument in order to recurse.
    auto walk = [&](auto& self, Window window) -> void {
        char* name = nullptr;
        if (XFetchName(x.display, window, &name) && name) {
            bool match = title == name;
            XFree(name);
            XWindowAttributes attributes;
            if (match && XGetWindowAttributes(x.display, window, &attributes) && attributes.map_state == IsViewable)
                ++count;
        }
        Window root, parent, *children = nullptr;
        unsigned children_count = 0;
        if (!XQueryTree(x.display, window, &root, &parent, &children, &children_count))
            return;
        for (unsigned i = 0; i < children_count; ++i)
            self(self, children[i]);
        if (children)
            XFree(children);
    };
    walk(walk, DefaultRootWindow(x.display));
    return count;
}

std::optional<Image> capture(unsigned long window)
{
    Connection x;
    if (!x.display)
        return std::nullopt;
    XWindowAttributes attributes;
    // The server refuses an image of a window that is not viewable. Other refusals, such as for a
    // window partly off the screen, come back as a null image below.
    if (!XGetWindowAttributes(x.display, window, &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    XImage* shot = XGetImage(x.display, window, 0, 0, static_cast<unsigned>(attributes.width),
        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!shot)
        return std::nullopt;
    // The masks say where each channel sits; a 24-bit TrueColor screen gives 0xff0000, 0xff00, 0xff.
    auto channel = [](unsigned long value, unsigned long mask) {
        if (!mask)
            return 0u;
        // Scales a channel of any width to 0..255. With the mask 0xf800 the shift is 11 and bits
        // is 31, so the value 0x8000 gives 16 * 255 / 31 = 131. A zero mask has left already, as
        // its trailing zeros are undefined and it would divide by zero.
        int shift = __builtin_ctzl(mask);
        unsigned long bits = mask >> shift;
        return static_cast<unsigned>(((value & mask) >> shift) * 255 / bits);
    };
    Image image;
    image.width = attributes.width;
    image.height = attributes.height;
    image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x0 = 0; x0 < image.width; ++x0) {
            unsigned long value = XGetPixel(shot, x0, y);
            // Packed as 0xRRGGBB, row by row: the pixel at (x, y) has the index y * width + x.
            image.pixels.push_back(channel(value, shot->red_mask) << 16 | channel(value, shot->green_mask) << 8
                | channel(value, shot->blue_mask));
        }
    XDestroyImage(shot);
    return image;
}

// Sends the message a window manager sends for the close button, so the app can run its own
// shutdown. With an empty event mask it goes to the client that created the window.
void request_close(unsigned long window)
{
    Connection x;
    if (!x.display)
        return;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.display, window, False, NoEventMask, &event);
    // No reply is awaited here, so without the flush the request could stay in Xlib's buffer.
    XFlush(x.display);
}

void focus_nothing()
{
    Connection x;
    if (!x.display)
        return;
    // With the focus on None the server discards key presses until another window gets it.
    XSetInputFocus(x.display, None, RevertToNone, CurrentTime);
    XSync(x.display, False);
}

bool has_focus(unsigned long window)
{
    Connection x;
    if (!x.display)
        return false;
    // Starts at the focused window and climbs parent by parent until it meets the one asked about,
    // or a child of the root that is not it.
    Window focused = None;
    int revert = 0;
    XGetInputFocus(x.display, &focused, &revert);
    // The focus may sit on a window inside the top-level one.
    while (focused != None && focused != PointerRoot) {
        if (focused == window)
            return true;
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x.display, focused, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == root)
            return false;
        focused = parent;
    }
    return false;
}

// Takes an xdotool key name such as "ctrl+a". The sync option waits for the focus before the key
// goes out, and the timeout ends a wait that would not. The outcome is not reported, so a test has
// to look for the key's effect.
void press_key(unsigned long window, std::string const& key)
{
    std::string command = "timeout 10 xdotool windowfocus --sync " + std::to_string(window) + " key " + key + " >/dev/null 2>&1";
    [[maybe_unused]] int ignored = std::system(command.c_str());
}

// Milliseconds become seconds for xdotool: 1500 is a sleep of 1.5. The 20-second timeout spans the
// whole command, so the hold must stay well below it for the key to be released.
void hold_key(unsigned long window, std::string const& key, std::chrono::milliseconds held)
{
    // The X server repeats a key held down, as it does for a user's finger on it.
    std::string command = "timeout 20 xdotool windowfocus --sync " + std::to_string(window) + " keydown " + key
        + " sleep " + std::to_string(held.count() / 1000.0) + " keyup " + key + " >/dev/null 2>&1";
    [[maybe_unused]] int ignored = std::system(command.c_str());
}

std::optional<std::string> copy_page_text(unsigned long window)
{
    Connection x;
    if (!x.display)
        return std::nullopt;
    // The clipboard's owner answers by setting a property on a window of ours and telling that window.
    Window requestor = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(x.display, "CLIPBOARD", False);
    // Ours until the page copies: what an earlier copy left there is never read as this page's text.
    XSetSelectionOwner(x.display, clipboard, requestor, CurrentTime);
    // The keys come from xdotool over another connection, so the claim must be on its way to the
    // server before they are sent.
    XFlush(x.display);
    press_key(window, "ctrl+a");
    press_key(window, "ctrl+c");
    // One deadline for both waits below: time spent waiting for the copy is missing from the wait
    // for the text.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (XGetSelectionOwner(x.display, clipboard) == requestor && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (XGetSelectionOwner(x.display, clipboard) == requestor) {
        XDestroyWindow(x.display, requestor);
        XFlush(x.display);
        return std::nullopt; // the page copied nothing
    }

    Atom property = XInternAtom(x.display, "TOVREK_E2E_COPIED", False);
    // Asks the new owner to store the text, as UTF-8, in the property on our window.
    XConvertSelection(x.display, clipboard, XInternAtom(x.display, "UTF8_STRING", False), property, requestor,
        CurrentTime);
    XFlush(x.display);

    std::optional<std::string> text;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        XEvent event;
        // The answer is sent straight to the requesting window, so no event mask has to be
        // selected. Checking instead of blocking keeps the deadline in force if the owner never
        // answers.
        if (!XCheckTypedWindowEvent(x.display, requestor, SelectionNotify, &event)) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        answered = true;
        if (event.xselection.property == None)
            break; // nobody owns the clipboard
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so 1 << 20 reads up to 4 MiB. True deletes the property
        // once it has been read to its end.
        if (XGetWindowProperty(x.display, requestor, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                &count, &after, &data) == Success && data) {
            // The count is in items of the returned format, which for UTF-8 text is 8 bits, hence
            // bytes.
            text = std::string(reinterpret_cast<char const*>(data), count);
            XFree(data);
        }
    }
    XDestroyWindow(x.display, requestor);
    XFlush(x.display);
    return text;
}

}

}
