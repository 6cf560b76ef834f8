#include "AppRun.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovrek::e2e {

namespace fs = std::filesystem;

namespace {

std::string random_mark()
{
    std::random_device device;
    std::ostringstream text;
    text << std::hex << device() << device();
    return text.str();
}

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

TestBundle::TestBundle(std::optional<fs::path> engine_script)
{
    std::string pattern = (fs::temp_directory_path() / "tovrek-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    fs::create_directories(bundle() / "bin");
    fs::create_directories(resources() / "app");
    fs::create_directories(home());
    fs::create_directories(data());
    fs::copy_file(TOVREK_E2E_APP, executable());
    fs::create_symlink(node_program(), resources() / "node");
    if (engine_script)
        fs::copy_file(*engine_script, resources() / "app/server.js");
}

TestBundle::~TestBundle()
{
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

AppRun::AppRun(TestBundle const& bundle, std::map<std::string, std::string> env)
    : m_mark(random_mark())
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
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
    environment["TOVREK_E2E_RUN"] = m_mark;
    for (auto& [name, value] : env)
        environment[name] = value;
    std::vector<std::string> entries;
    for (auto& [name, value] : environment)
        entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    std::string program = bundle.executable().string();
    char* argv[] = { program.data(), nullptr };
    int result = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (result != 0) {
        close(output[0]);
        throw std::runtime_error(std::string("could not start the shell: ") + std::strerror(result));
    }
    m_reader = std::thread([this, fd = output[0]] { read_output(fd); });
}

AppRun::~AppRun()
{
    if (running()) {
        kill(m_pid, SIGKILL);
        wait_exit(10s);
    }
    // An engine that outlived its shell (a test that failed half-way) must not outlive the test.
    for (pid_t pid : processes_marked(m_mark))
        kill(pid, SIGKILL);
    if (m_reader.joinable())
        m_reader.join();
}

void AppRun::read_output(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(pending.substr(0, newline));
            }
            m_changed.notify_all();
            pending.erase(0, newline + 1);
        }
    }
    if (!pending.empty()) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(pending);
    }
    m_changed.notify_all();
    close(fd);
}

std::vector<std::string> AppRun::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::optional<std::string> AppRun::wait_for_line(std::string const& text, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    m_changed.wait_for(lock, limit, [&] {
        for (auto& line : m_lines)
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        return false;
    });
    return found;
}

std::size_t AppRun::count_lines(std::string const& text) const
{
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(),
        [&](std::string const& line) { return line.find(text) != std::string::npos; }));
}

void AppRun::signal(int number) const
{
    kill(m_pid, number);
}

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

bool AppRun::running()
{
    return !wait_exit(0ms).has_value();
}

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

namespace x11 {

namespace {

struct Connection {
    Display* display = XOpenDisplay(nullptr);
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
};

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
    XFlush(x.display);
}

void press_key(unsigned long window, std::string const& key)
{
    std::string command = "xdotool windowfocus --sync " + std::to_string(window) + " key " + key + " >/dev/null 2>&1";
    [[maybe_unused]] int ignored = std::system(command.c_str());
}

}

}
