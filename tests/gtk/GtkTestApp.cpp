/*
 * Runs an application on the GTK back end inside the test process, and gives tests the tools to
 * steer and watch it. Before main starts, the environment is pointed at a scratch folder.
 * GtkTestApp turns the test's options into framework hooks that record what they see in a shared
 * Recorder. Its run() keeps the loop on the calling thread while a second thread waits for the
 * set-up hook, plays the scenario and asks for the exit. Reports brings values back from a page
 * through the test server's request log, and the x11 functions act on real windows by way of shell
 * commands.
 */
#include "GtkTestApp.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "framework/App.h"
#include "framework/StateFolder.h"
#include "framework/gtk/GtkBackend.h"

namespace tovrek::gtktest {

namespace {

// Website data and window state of the test windows go to a scratch folder, not to the user's. One folder serves the
// test process and what it starts: a death test's child uses its parent's, and an image that a restart put in place
// of the same process takes over the one it had. The folder's owner ends the web engine's helper processes before removing it:
// they would outlive it and write into the folder again.
class ScratchDataFolders {
public:
    // The folder travels in an environment variable that child processes and exec'd images
    // inherit. If it names an existing folder, that folder is reused; otherwise a new one is made
    // and published.
    ScratchDataFolders()
    {
        char const* inherited = std::getenv(variable);
        if (auto colon = inherited ? std::strchr(inherited, ':') : nullptr; colon && std::filesystem::is_directory(colon + 1)) {
            m_path = colon + 1;
            // atol stops at the colon, so "4711:/tmp/x" yields 4711. An image exec'd in place
            // keeps its pid and so stays the owner, while a child process has another pid and
            // leaves the folder alone.
            m_owner = std::atol(inherited) == ::getpid();
        } else {
            auto pattern = (std::filesystem::temp_directory_path() / "tovrek-gtk-test-XXXXXX").string();
            // mkdtemp replaces the X's inside the string itself, so the path may be read from it
            // only afterwards.
            if (::mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("cannot make a scratch folder");
            m_path = pattern;
            m_owner = true;
            ::setenv(variable, (std::to_string(::getpid()) + ":" + m_path.string()).c_str(), 1);
        }
        ::setenv("XDG_DATA_HOME", (m_path / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_path / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_path / "state").c_str(), 1);
    }
    ~ScratchDataFolders()
    {
        if (!m_owner)
            return;
        // The kernel lists children per thread, under the thread that started them, so the lists
        // of the threads are gathered together.
        std::vector<pid_t> helpers;
        for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t child; children >> child;)
                helpers.push_back(child);
        }
        // The signal goes to each helper before the first wait, so they shut down side by side
        // within one shared limit of five seconds.
        for (pid_t helper : helpers)
            ::kill(helper, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // With WNOHANG, waitpid returns 0 while the child still runs. Its pid (now reaped) or -1
        // (no such child) ends the wait for that helper.
        for (pid_t helper : helpers)
            while (::waitpid(helper, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        // The overload with an error code reports failure without throwing, as a destructor must
        // not let an exception out.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

private:
    static constexpr char const* variable = "TOVREK_GTK_TEST_DATA"; // "<owner pid>:<folder>"
    std::filesystem::path m_path;
    bool m_owner = false;
};

// Being a static object, it sets the variables before main runs, ahead of GLib reading and caching
// the user directories, and cleans up at normal process exit.
ScratchDataFolders const scratch_data_folders;

// The desktop's session services stay out of the in-process window tests: without a session bus there is no
// accessibility bridge and no single-instance name, neither of which these tests look at. The bridge has an
// end-to-end test of its own.
[[maybe_unused]] bool const no_session_services = [] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // The value has no meaning; it gives the variable an initialiser, so that the lambda runs
    // during static initialisation.
    return true;
}();

// This process's own arguments, as a restart passes them on.
std::vector<std::string> process_arguments()
{
    // The kernel ends each argument with a NUL byte, so "a\0\0b\0" gives "a", an empty argument
    // and "b".
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return arguments;
}

// Undoes the form encoding that URLSearchParams applies in the page: "+" becomes a space and "%7B"
// becomes "{". A percent sign with fewer than two characters after it is copied as it stands.
std::string url_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns what the command wrote to standard output. The exit status is dropped, so a command that
// fails or cannot be started looks like one that printed little or nothing.
std::string output_of(std::string const& command)
{
    std::string output;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

}

framework::Config test_config(std::string const& title, bool grant_loopback)
{
    // The window is configured with "create" false because the set-up hook creates it itself, with
    // its own navigation hooks attached.
    nlohmann::json config = {
        { "productName", "Tovrek Test" },
        { "version", "1.2.3" },
        { "identifier", "app.tovrek.test" },
        { "windows", { {
            { "label", "main" }, { "create", false }, { "url", "index.html" }, { "title", title },
            { "width", 1000 }, { "height", 700 }, { "minWidth", 900 }, { "minHeight", 600 },
        } } },
    };
    nlohmann::json grants = nlohmann::json::array();
    grants.push_back({ { "page", "start" }, { "windows", { "main" } }, { "origins", { "local" } },
        { "permissions", { "page-defaults", "close-own", "allow-ping", "allow-local-only" } } });
    // The loopback page gets "ping" and nothing else, so a test can see the other commands and the
    // page rights refused there.
    if (grant_loopback)
        grants.push_back({ { "page", "engine" }, { "windows", { "main" } }, { "origins", { "http://127.0.0.1:*" } },
            { "permissions", { "allow-ping" } } });
    // "unhandled" is permitted along with "local_only", so that a call to it can get as far as the
    // command hook, which gives no reply for it.
    nlohmann::json permissions = {
        { "permissions", {
            { "allow-ping", { { "commands", { "ping" } } } },
            { "allow-local-only", { { "commands", { "local_only", "unhandled" } } } },
            { "page-defaults", { { "rights", { "app:info", "event:listen", "event:unlisten", "event:emit" } } } },
            { "close-own", { { "rights", { "window:close-own" } } } },
        } },
        { "grants", grants },
    };
    // Both documents go through the framework's own parser as text. On a parse error the test is
    // marked failed and carries on with an empty configuration, which has no window to create.
    auto parsed = framework::parse_config(config.dump(), permissions.dump());
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed.value_or(framework::Config {});
}

// The pid separates test processes running side by side and the counter separates calls within
// one: process 4711 gets "gtk-test-4711-0", then "gtk-test-4711-1".
std::string unique_title()
{
    static std::atomic<int> next = 0;
    return "gtk-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// Shared by the application object and the hooks. The mutex and condition variable serve set_up
// alone; allow_all is atomic because the scenario's thread sets it while hooks on the main thread
// read it.
struct GtkTestApp::State {
    TestAppOptions options;
    std::atomic<bool> allow_all = false;
    std::mutex mutex;
    std::condition_variable changed;
    bool set_up = false;
};

GtkTestApp::GtkTestApp(TestAppOptions options)
    : m_state(std::make_shared<State>())
    , m_recorder(std::make_shared<Recorder>())
{
    m_state->options = std::move(options);
    auto& opts = m_state->options;
    // Windows remember their size and place: each test app starts from nothing.
    std::error_code ignored;
    std::filesystem::remove_all(framework::state_folder(), ignored);

    framework::Context context;
    context.config = opts.config;
    context.assets = opts.assets;
    context.window_icon.assign(32 * 32 * 4, 0x80);

    // The hooks capture these shared pointers and not "this", so the state and the record live as
    // long as any hook that uses them.
    auto state = m_state;
    auto recorder = m_recorder;
    framework::Hooks hooks;
    hooks.setup = [state, recorder](framework::App const& app) -> std::expected<void, std::string> {
        framework::WindowHooks window_hooks;
        window_hooks.on_navigation = [state, recorder](framework::Navigation const& navigation) {
            recorder->record([&](Observed& o) { o.navigations.push_back(navigation.url); });
            // The address is recorded before the decision, so a refused navigation shows up in the
            // record too. Without a callback the navigation is allowed.
            return !state->options.allow_navigation || state->options.allow_navigation(navigation.url);
        };
        window_hooks.on_new_window = [recorder](framework::Navigation const& request) {
            recorder->record([&](Observed& o) { o.new_windows.push_back(request.url); });
        };
        auto const& windows = app->config().windows;
        if (windows.empty())
            return std::unexpected(std::string("no window configured"));
        if (auto created = app->create_window(windows.front(), std::move(window_hooks)); !created)
            return created;
        // Runs before set_up is announced, so whatever the test prepares here is done when its
        // scenario starts.
        if (state->options.on_setup)
            state->options.on_setup(app);
        {
            // Setting the flag under the mutex keeps run() from missing the wake-up between its
            // check of the flag and its sleep.
            std::lock_guard lock(state->mutex);
            state->set_up = true;
        }
        state->changed.notify_all();
        return {};
    };
    hooks.exit_requested = [state, recorder](framework::App const&, std::optional<int> code) {
        recorder->record([&](Observed& o) { o.exit_requests.push_back(code); });
        bool prevent = state->options.prevent_exit && state->options.prevent_exit(code);
        // True holds the exit back. The test's callback is still asked after allow_everything(),
        // but its answer no longer counts.
        return prevent && !state->allow_all;
    };
    hooks.exit = [state, recorder](framework::App const&) {
        recorder->record([](Observed& o) { ++o.exits; });
        if (state->options.on_exit)
            state->options.on_exit();
    };
    hooks.close_requested = [state, recorder](framework::App const&, std::string_view) {
        recorder->record([](Observed& o) { ++o.close_requests; });
        bool prevent = state->options.prevent_close && state->options.prevent_close();
        return prevent && !state->allow_all;
    };
    hooks.page_loaded = [recorder](framework::App const&, std::string_view window) {
        recorder->record([&](Observed& o) { o.page_loads.emplace_back(window); });
    };
    hooks.page_shown = [recorder](framework::App const& app, std::string_view window) {
        // The origin is asked for while the hook runs, so the record holds the page shown at that
        // moment and not a later one.
        auto origin = app->page_origin(window);
        recorder->record([&](Observed& o) { o.pages_shown.push_back(origin); });
    };
    hooks.listening = [recorder](framework::App const&, std::string_view window, std::string_view event) {
        recorder->record([&](Observed& o) { o.listening.push_back({ std::string(window), std::string(event) }); });
    };
    // The call is recorded first, then answered by the test's own callback if there is one.
    // Otherwise "unhandled" gets no reply and other names get their arguments back: { "a": 1 }
    // returns as { "echo": { "a": 1 } }.
    hooks.command = [state, recorder](framework::App const&, framework::CommandCall const& call) -> std::optional<framework::CommandReply> {
        recorder->record([&](Observed& o) { o.commands.push_back(call); });
        if (state->options.command)
            return state->options.command(call);
        if (call.name == "unhandled")
            return std::nullopt;
        return framework::CommandReply::resolve({ { "echo", call.args } });
    };

    // The pointers in argv lead into these strings, so the vector must not change once they are
    // taken.
    auto arguments = process_arguments();
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    auto backend = framework::gtk::backend(static_cast<int>(argv.size()), argv.data());
    auto platform = backend(std::move(context), std::move(hooks), std::make_shared<framework::ManagedState>());
    if (!platform) {
        ADD_FAILURE() << platform.error();
        // Without a platform, m_platform would stay null and the first use would dereference it,
        // so the test program ends here.
        std::abort();
    }
    m_platform = *platform;
}

GtkTestApp::~GtkTestApp() = default;

void GtkTestApp::allow_everything()
{
    m_state->allow_all = true;
}

int GtkTestApp::run(std::function<void(GtkTestApp&)> const& scenario)
{
    std::atomic<bool> finished = false;
    std::thread driver([&] {
        {
            std::unique_lock lock(m_state->mutex);
            // A missed set-up is recorded as a failure, but the scenario still runs and the exit
            // is still requested, so the loop gets its chance to end.
            if (!m_state->changed.wait_for(lock, 30s, [&] { return m_state->set_up; }))
                ADD_FAILURE() << "the set-up hook did not run";
        }
        scenario(*this);
        // Has to come before the exit request: otherwise a test whose prevent_exit says yes would
        // hold back this final exit as well.
        allow_everything();
        m_platform->exit(0);
    });
    // A scenario that leaves the loop running would hang the test program.
    std::thread watchdog([&] {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        if (!finished) {
            std::fprintf(stderr, "the test application did not end\n");
            // _Exit skips static destructors and exit handlers, which could themselves block while
            // the loop and the scenario are still running.
            std::_Exit(1);
        }
    });
    int code = m_platform->run();
    driver.join();
    // Set only after the scenario's thread has been joined, so the watchdog also covers a scenario
    // that hangs after the loop has ended.
    finished = true;
    watchdog.join();
    return code;
}

Reports::Reports(testing::HttpTestServer& server)
    : m_server(server)
{
    // The answer needs no content: the value is in the query of the request, and find() reads it
    // from the server's request log.
    testing::HttpTestServer::Route route;
    route.status = 204;
    route.reason = "No Content";
    route.headers = { "Access-Control-Allow-Origin: *" };
    m_server.route("/report", route);
}

void Reports::page(std::string const& path, std::string const& html)
{
    testing::HttpTestServer::Route route;
    route.body = html;
    route.headers = { "Content-Type: text/html; charset=utf-8", "Cache-Control: no-store" };
    m_server.route(path, route);
}

std::string Reports::script() const
{
    // Dumping the address as JSON yields a quoted script string. An undefined value is sent as
    // null, since JSON.stringify(undefined) gives no JSON text. settle() reports a promise's
    // outcome under "resolved" or "rejected".
    return "const report = (key, value) => fetch(" + nlohmann::json(m_server.url("/report")).dump()
        + " + '?' + new URLSearchParams({ key, value: JSON.stringify(value === undefined ? null : value) }),"
          " { mode: 'no-cors', cache: 'no-store' });\n"
          "const settle = (key, promise) => promise.then(value => report(key, { resolved: value }),"
          " error => report(key, { rejected: String(error && error.message !== undefined ? error.message : error) }));\n";
}

// For the key "ready", the target "/report?key=ready&value=true" leaves "true", which parses to a
// JSON true. Keys are compared in their encoded form, so they should be plain letters and digits.
// The first report with a key wins; a later one under the same key is not seen.
std::optional<nlohmann::json> Reports::find(std::string const& key) const
{
    std::string prefix = "/report?key=" + key + "&value=";
    for (auto const& request : m_server.requests()) {
        if (request.target.starts_with(prefix))
            return nlohmann::json::parse(url_decode(request.target.substr(prefix.size())), nullptr, false);
    }
    return std::nullopt;
}

bool Reports::has(std::string const& key) const
{
    return find(key).has_value();
}

std::optional<nlohmann::json> Reports::wait(std::string const& key, std::chrono::milliseconds limit) const
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looking before checking the time means that even a limit of zero gets one look.
        if (auto found = find(key))
            return found;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

namespace x11 {

namespace {
std::string helper()
{
    return std::string(TOVREK_SOURCE_DIR) + "/tests/gtk/xwindow.py";
}
}

// The title stands between single quotes in a shell command, so it must not contain one. Reading
// stops at the first text that is not a decimal number, and a failed helper gives an empty list.
std::vector<unsigned long> windows_titled(std::string const& title)
{
    std::istringstream output(output_of("/usr/bin/python3 '" + helper() + "' find '" + title + "' 2>/dev/null"));
    std::vector<unsigned long> found;
    unsigned long id = 0;
    while (output >> id)
        found.push_back(id);
    return found;
}

std::vector<unsigned long> windows_of_process(int pid)
{
    std::istringstream output(output_of("/usr/bin/python3 '" + helper() + "' pid " + std::to_string(pid) + " 2>/dev/null"));
    std::vector<unsigned long> found;
    unsigned long id = 0;
    while (output >> id)
        found.push_back(id);
    return found;
}

// Each round starts the Python helper afresh, so the limit can be overrun by the length of one
// such call. If several windows share the title, the first one listed is returned.
std::optional<unsigned long> wait_for_window(std::string const& title, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto found = windows_titled(title); !found.empty())
            return found.front();
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(100ms);
    }
}

std::string describe(unsigned long window)
{
    return output_of("/usr/bin/python3 '" + helper() + "' describe " + std::to_string(window));
}

// The outcome is not reported, so a test has to look for the effect, such as a recorded close
// request.
void request_close(unsigned long window)
{
    [[maybe_unused]] int ignored = std::system(("/usr/bin/python3 '" + helper() + "' close " + std::to_string(window)).c_str());
}

void press_key(unsigned long window, std::string const& key)
{
    // The key goes to whichever window has the focus, hence the wait for the focus change first;
    // the timeout bounds that wait.
    auto command = "timeout 10 xdotool windowfocus --sync " + std::to_string(window) + " key " + key + " >/dev/null 2>&1";
    [[maybe_unused]] int ignored = std::system(command.c_str());
}

// The position is relative to the window's top left corner: click(id, 50, 30, 3) moves the pointer
// to 50,30 inside it and presses the right button there.
void click(unsigned long window, int x, int y, int button)
{
    auto command = "timeout 10 xdotool mousemove --sync --window " + std::to_string(window) + " " + std::to_string(x) + " "
        + std::to_string(y) + " click " + std::to_string(button) + " >/dev/null 2>&1";
    [[maybe_unused]] int ignored = std::system(command.c_str());
}

}

}
