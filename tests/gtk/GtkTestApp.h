#pragma once

// A tiny application on the GTK back end for tests in real windows: it shows the given pages in one window
// labelled "main", records every hook call, and runs a test's scenario on a thread of its own while the main
// thread runs the loop.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpTestServer.h"
#include "framework/Context.h"
#include "framework/Hooks.h"

namespace tovrek::gtktest {

using namespace std::chrono_literals;

// Everything the hooks saw.
struct Observed {
    struct Listening {
        std::string window;
        std::string event;
    };

    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    std::vector<framework::CommandCall> commands;
    std::vector<Listening> listening;
    std::vector<std::optional<int>> exit_requests;
    int close_requests = 0;
    int exits = 0;
    std::vector<std::string> page_loads; // window labels
    std::vector<std::string> pages_shown; // origins of the pages shown in the main window
};

// Records hook calls from the main thread; tests read and wait from theirs.
class Recorder {
public:
    Observed snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_observed;
    }

    // Waits (bounded) until the predicate holds. A recorded hook call wakes the wait at once; the predicate is also
    // asked every 25 ms, since it may look at more than the record (a window on the display, a flag of the test).
    // It runs on a snapshot, without the lock, so it may take its time without holding up the hooks.
    bool wait_until(std::function<bool(Observed const&)> const& predicate, std::chrono::milliseconds limit = 20s) const
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (predicate(snapshot()))
                return true;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(25ms, deadline - now));
        }
    }

    template<typename F>
    void record(F&& change)
    {
        {
            std::lock_guard lock(m_mutex);
            change(m_observed);
        }
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Observed m_observed;
};

struct TestAppOptions {
    framework::Config config;                             // from test_config() unless a test needs another
    std::map<std::string, std::string, std::less<>> assets; // "index.html" and any other embedded page
    std::function<bool(std::string const& url)> allow_navigation;                            // default: all
    std::function<std::optional<framework::CommandReply>(framework::CommandCall const&)> command; // default: echo
    std::function<bool()> prevent_close;                  // default: never
    std::function<bool(std::optional<int>)> prevent_exit; // default: never
    std::function<void(framework::App const&)> on_setup;  // after the window is created
    std::function<void()> on_exit;                        // in the exit hook
};

// Permissions: "local" in "main" gets the page rights, closing its window and the commands "ping" and
// "local_only"; with grant_loopback, "http://127.0.0.1:*" in "main" gets "ping".
framework::Config test_config(std::string const& title, bool grant_loopback);

// A window title no other test running at the same time uses.
std::string unique_title();

class GtkTestApp {
public:
    explicit GtkTestApp(TestAppOptions options);
    ~GtkTestApp();

    // Runs the application on this thread and the scenario on another once the set-up hook has run. When the
    // scenario returns, the application is told to exit (allowed from then on) unless it already has. Returns the
    // loop's exit code.
    int run(std::function<void(GtkTestApp&)> const& scenario);

    framework::Platform& platform() const { return *m_platform; }
    Recorder const& recorder() const { return *m_recorder; }
    Observed observed() const { return m_recorder->snapshot(); }

    // From then on the exit and close hooks let everything through.
    void allow_everything();

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::shared_ptr<Recorder> m_recorder;
    std::shared_ptr<framework::Platform> m_platform;
};

// The page side of the tests: pages report values by fetching "/report?key=...&value=..." from this server.
class Reports {
public:
    explicit Reports(testing::HttpTestServer& server);

    // Serves an HTML page at the path.
    void page(std::string const& path, std::string const& html);

    // The script that defines report(key, value) in a page (the value goes as JSON).
    std::string script() const;

    // Waits (bounded) for a report with the key; its value, parsed.
    std::optional<nlohmann::json> wait(std::string const& key, std::chrono::milliseconds limit = 20s) const;
    bool has(std::string const& key) const;

private:
    std::optional<nlohmann::json> find(std::string const& key) const;
    testing::HttpTestServer& m_server;
};

// Runs the task on the main thread and waits (bounded) for it.
template<typename T>
std::optional<T> on_main(framework::Platform& platform, std::function<T()> task)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (!platform.post([promise, task] { promise->set_value(task()); }))
        return std::nullopt;
    if (future.wait_for(20s) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// X11 through the test display.
namespace x11 {
std::vector<unsigned long> windows_titled(std::string const& title);
std::vector<unsigned long> windows_of_process(int pid); // shown windows whose _NET_WM_PID is the process
std::optional<unsigned long> wait_for_window(std::string const& title, std::chrono::milliseconds limit = 20s);
void request_close(unsigned long window);
// Size, size hints, icon sizes and state, one per line, as tests/gtk/xwindow.py describes them.
std::string describe(unsigned long window);
void press_key(unsigned long window, std::string const& key);
void click(unsigned long window, int x, int y, int button = 1); // 1 the left button, 3 the right
}

}
