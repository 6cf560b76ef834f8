#pragma once

// What the shell asks of the desktop web-view framework. A toolkit back end (GTK now) implements it; tests use a fake.
// Operations marked "any thread" may be called from any thread; the back end moves the work to the main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/Config.h"
#include "framework/Navigation.h"
#include "framework/Network.h"

namespace tovrek::framework {

class Updater;

// A page's request to open a URL in a window of its own, to navigate a window, or to save a file.
struct WindowHooks {
    std::function<bool(Navigation const&)> on_navigation; // true lets the navigation happen
    std::function<void(Navigation const&)> on_new_window; // the new window is always refused
    // The file name to offer in the save dialog, or nothing to refuse the download; without a hook every download
    // is refused. Nothing is written until the user has picked a place.
    std::function<std::optional<std::string>(DownloadRequest const&)> on_download;
};

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::Info;
    std::string confirm_label; // first button
    std::string cancel_label;  // second button

    bool operator==(MessageDialog const&) const = default;
};

// How a message dialog ended: one of its two buttons, or closed without a choice (Escape, the close button).
enum class DialogAnswer { Confirmed, Cancelled, Dismissed };

class Platform {
public:
    virtual ~Platform() = default;

    // Runs the event loop on the calling (main) thread until the application ends; returns the exit code.
    // Calls the set-up hook once the loop is ready. After a restart request it starts the application afresh
    // instead of returning.
    virtual int run() = 0;

    // The compiled-in configuration.
    virtual Config const& config() const = 0;

    // The folder that holds the application's own files (the engine among them). Fails with the reason.
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

    // Runs the task on the main thread, after the current event. Any thread. False once the loop takes no tasks.
    virtual bool post(std::function<void()> task) = 0;

    // Raises an exit request with this code; the run hook may prevent it. Any thread.
    virtual void exit(int code) = 0;

    // Raises an exit request that cannot be prevented; after the exit event and clean-up, the application's
    // executable is started afresh with the same arguments. Any thread.
    virtual void restart() = 0;

    // Creates a window and its web view from a configuration entry, with the hooks attached. Main thread.
    virtual std::expected<void, std::string> create_window(WindowConfig const& config, WindowHooks hooks) = 0;

    // Whether a window with this label exists. Any thread.
    virtual bool has_window(std::string_view label) const = 0;

    // Points the window's web view at the URL. Any thread.
    virtual std::expected<void, std::string> navigate(std::string_view label, std::string url) = 0;

    // Loads again the page that the window showed last, also after its web process ended. Any thread.
    virtual std::expected<void, std::string> reload(std::string_view label) = 0;

    // The serialised origin of the page the window shows ("" when there is none). Main thread.
    virtual std::string page_origin(std::string_view label) const = 0;

    // Evaluates the script in the page that the window shows when it runs: at once on the main thread, queued for
    // it from any other.
    virtual std::expected<void, std::string> eval(std::string_view label, std::string script) = 0;

    // Opens the system's print panel for the window's page. Main thread.
    virtual std::expected<void, std::string> print(std::string_view label) = 0;

    // Sends an application-wide event to every page that listens and may listen. Any thread.
    virtual std::expected<void, std::string> emit(std::string_view event, nlohmann::json payload) = 0;

    // Shows a native message dialog without blocking; the answer comes later through the callback. While the same
    // dialog is still open, it is brought to the front instead and this callback is never called. Any thread.
    virtual void show_message(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) = 0;

    // Sets up the updater facility from the configuration. Any thread.
    virtual std::expected<Updater, std::string> make_updater() const = 0;

    // What the desktop knows of the connection (null when the back end cannot tell); the updaters made here ask
    // the same. Any thread.
    virtual std::shared_ptr<Network> network() const = 0;
};

}
