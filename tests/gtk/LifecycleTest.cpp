#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "GtkTestApp.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "framework/updater/Updater.h"

extern char** environ;

using namespace tovrek;
using namespace tovrek::gtktest;

namespace {

constexpr char const* restart_log_variable = "TOVREK_TEST_RESTART_LOG";

void append(std::string const& path, std::string const& line)
{
    std::ofstream(path, std::ios::app) << line << "\n";
}

// Whether this process has the file open.
bool has_open(std::string const& path)
{
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            return true;
    }
    return false;
}

std::vector<std::string> lines_of(std::string const& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

}

// The child half of RestartStartsTheExecutableAgain: it restarts itself once (its exit hook refuses, which a
// restart ignores), then exits normally. Each step goes to the log file the parent reads.
TEST(GtkRestartChild, DISABLED_StartsTwice)
{
    char const* log = std::getenv(restart_log_variable);
    if (!log)
        GTEST_SKIP() << "run by GtkLifecycle.RestartStartsTheExecutableAgain";
    std::string path = log;
    bool first = lines_of(path).empty();
    // A library may leave a file open without close-on-exec; the new image must not inherit it.
    auto stray = path + ".stray";
    append(path, "start " + std::to_string(::getpid()) + (has_open(stray) ? " with the stray file" : ""));

    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.assets["index.html"] = "<!doctype html><title>restart</title>";
    options.prevent_exit = [path](std::optional<int> code) {
        append(path, "request " + (code ? std::to_string(*code) : std::string("none")));
        return true;
    };
    options.on_exit = [path] { append(path, "exit"); };

    GtkTestApp app(std::move(options));
    int code = app.run([&](GtkTestApp& app) {
        if (!first)
            return;
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return !o.page_loads.empty(); }));
        std::ofstream(stray).put('x');
        ASSERT_GE(::open(stray.c_str(), O_RDONLY), 0);
        app.platform().restart();
    });
    append(path, "returned " + std::to_string(code));
}

// A restart ends the loop through the exit hook and then starts the same executable with the same arguments,
// in the same process, with nothing of the old image open.
TEST(GtkLifecycle, RestartStartsTheExecutableAgain)
{
    tovrek::testing::ScratchDir scratch("tovrek-restart");
    auto log = (scratch / "restart.log").string();
    std::string self = "/proc/self/exe";
    std::vector<std::string> arguments = { self, "--gtest_filter=GtkRestartChild.DISABLED_StartsTwice",
        "--gtest_also_run_disabled_tests" };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::setenv(restart_log_variable, log.c_str(), 1);
    pid_t child = 0;
    int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ);
    ::unsetenv(restart_log_variable);
    ASSERT_EQ(spawned, 0);

    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 90s;
    pid_t waited = 0;
    while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the restarted application did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto start = "start " + std::to_string(child);
    std::vector<std::string> expected = {
        start, "request 256", "exit", // the refusal of the restart's exit request was ignored
        start, "request 0", "exit", "returned 0",
    };
    EXPECT_EQ(lines_of(log), expected);
}

// Message dialogs do not block the loop, several can be open at once, and each answers once: with its first or
// second button, or as dismissed when it is closed without a choice.
TEST(GtkDialog, MessageDialogsAnswerLater)
{
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.assets["index.html"] = "<!doctype html><title>dialogs</title>";

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        std::mutex mutex;
        std::map<std::string, std::vector<framework::DialogAnswer>> answers;
        auto show = [&](std::string const& title) {
            framework::MessageDialog dialog;
            dialog.title = title;
            dialog.message = "A message for " + title;
            dialog.confirm_label = "Quit anyway";
            dialog.cancel_label = "Keep working";
            app.platform().show_message(dialog, [&, title](framework::DialogAnswer answer) {
                std::lock_guard lock(mutex);
                answers[title].push_back(answer);
            });
        };
        auto answered = [&](std::string const& title) {
            return app.recorder().wait_until([&](Observed const&) {
                std::lock_guard lock(mutex);
                return !answers[title].empty();
            }, 20s);
        };
        auto base = unique_title();
        for (auto suffix : { "-escape", "-return", "-tab", "-close" })
            show(base + suffix);
        std::map<std::string, unsigned long> windows;
        for (auto suffix : { "-escape", "-return", "-tab", "-close" }) {
            auto window = x11::wait_for_window(base + suffix);
            ASSERT_TRUE(window) << suffix;
            windows[suffix] = *window;
        }
        // The loop is free while they are open.
        EXPECT_EQ(on_main<bool>(app.platform(), [] { return true; }), true);

        // The title is the dialog's heading as well as its window title, and the message is the text below it.
        auto heading_and_text = on_main<std::vector<std::string>>(app.platform(), [&] {
            std::vector<std::string> found;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next) {
                auto* window = GTK_WINDOW(item->data);
                if (!GTK_IS_MESSAGE_DIALOG(window) || gtk_window_get_title(window) != base + "-return")
                    continue;
                gchar* text = nullptr;
                gchar* secondary = nullptr;
                g_object_get(window, "text", &text, "secondary-text", &secondary, nullptr);
                found = { text ? text : "", secondary ? secondary : "" };
                g_free(text);
                g_free(secondary);
            }
            g_list_free(toplevels);
            return found;
        });
        EXPECT_EQ(heading_and_text, (std::vector<std::string> { base + "-return", "A message for " + base + "-return" }));

        x11::press_key(windows["-escape"], "Escape");
        x11::press_key(windows["-return"], "Return");
        x11::press_key(windows["-tab"], "Tab Return");
        x11::request_close(windows["-close"]);
        for (auto suffix : { "-escape", "-return", "-tab", "-close" })
            EXPECT_TRUE(answered(base + suffix)) << suffix;

        std::lock_guard lock(mutex);
        using Answers = std::vector<framework::DialogAnswer>;
        EXPECT_EQ(answers[base + "-escape"], Answers { framework::DialogAnswer::Dismissed });
        EXPECT_EQ(answers[base + "-return"], Answers { framework::DialogAnswer::Confirmed });
        EXPECT_EQ(answers[base + "-tab"], Answers { framework::DialogAnswer::Cancelled });
        EXPECT_EQ(answers[base + "-close"], Answers { framework::DialogAnswer::Dismissed });
    });
}

// The print panel opens without blocking, once per window at a time, for the framework's print() and for the
// page's own window.print().
TEST(GtkPrinting, PrintPanelOpensOncePerWindow)
{
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    options.assets["index.html"] = "<!doctype html><title>print</title><p>Something to print";

    GtkTestApp app(std::move(options));
    app.run([&](GtkTestApp& app) {
        auto& platform = app.platform();
        ASSERT_TRUE(app.recorder().wait_until([](Observed const& o) { return !o.page_loads.empty(); }));
        using Result = std::expected<void, std::string>;
        auto first = on_main<Result>(platform, [&] { return platform.print("main"); });
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->has_value()) << first->error();
        auto panel = x11::wait_for_window("Print");
        ASSERT_TRUE(panel);

        auto second = on_main<Result>(platform, [&] { return platform.print("main"); });
        ASSERT_TRUE(second);
        ASSERT_FALSE(second->has_value());
        EXPECT_EQ(second->error(), "a print panel is already open for this window");

        x11::press_key(*panel, "Escape");
        EXPECT_TRUE(app.recorder().wait_until([](Observed const&) { return x11::windows_titled("Print").empty(); }, 20s));

        ASSERT_TRUE(platform.eval("main", "window.print()").has_value());
        auto from_page = x11::wait_for_window("Print");
        ASSERT_TRUE(from_page);
        x11::press_key(*from_page, "Escape");
        EXPECT_TRUE(app.recorder().wait_until([](Observed const&) { return x11::windows_titled("Print").empty(); }, 20s));

        auto missing = on_main<Result>(platform, [&] { return platform.print("other"); });
        ASSERT_TRUE(missing);
        EXPECT_FALSE(missing->has_value());
        EXPECT_FALSE(platform.print("main").has_value()); // not on the main thread
    });
}

// The updater facility is made from the configuration, for the bundle around the running executable.
TEST(GtkLifecycle, UpdaterComesFromTheConfiguration)
{
    tovrek::testing::ScratchDir scratch("tovrek-updater");
    tovrek::testing::MinisignKeyPair key(scratch.path(), "update");
    TestAppOptions options;
    options.config = test_config(unique_title(), false);
    std::vector<std::string> endpoints = { "http://127.0.0.1:9/{{target}}/{{current_version}}" };
    options.config.updater.endpoints = endpoints;
    options.config.updater.pubkey = key.public_key_base64();
    GtkTestApp app(std::move(options));
    auto updater = app.platform().make_updater();
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto const& settings = updater->settings();
    EXPECT_EQ(settings.current_version, "1.2.3");
    EXPECT_EQ(settings.endpoints, endpoints);
    // The test program is build/tests/test_gtk, so its "bundle" is build/.
    auto executable = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(settings.bundle_dir, executable.parent_path().parent_path());

    TestAppOptions without;
    without.config = test_config(unique_title(), false);
    GtkTestApp bare(std::move(without));
    EXPECT_FALSE(bare.platform().make_updater().has_value());
}
