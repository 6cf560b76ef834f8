#pragma once

// The framework on GTK 3 and WebKitGTK: the run loop, windows and their web views, the page interface's calls
// and events, printing, message dialogs, exit and restart.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/Context.h"
#include "framework/Hooks.h"
#include "framework/Platform.h"
#include "framework/gtk/CommandChannel.h"
#include "framework/gtk/Events.h"
#include "framework/gtk/MainLoop.h"
#include "framework/gtk/MessageDialogGtk.h"
#include "framework/gtk/Printing.h"
#include "framework/gtk/SingleInstance.h"
#include "framework/gtk/WebEngine.h"
#include "framework/gtk/WindowGtk.h"
#include "framework/gtk/WindowStateGtk.h"

namespace tovrek::framework::gtk {

class GtkPlatform final : public Platform, public std::enable_shared_from_this<GtkPlatform> {
public:
    // Main thread, with GTK initialised. The executable and arguments are what a restart starts again.
    GtkPlatform(Context context, Hooks hooks, std::shared_ptr<ManagedState const> state,
        std::expected<std::filesystem::path, std::string> executable, std::vector<std::string> arguments);
    ~GtkPlatform() override;

    int run() override;
    Config const& config() const override { return m_context.config; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    bool post(std::function<void()> task) override;
    void exit(int code) override;
    void restart() override;
    std::expected<void, std::string> create_window(WindowConfig const& config, WindowHooks hooks) override;
    bool has_window(std::string_view label) const override;
    std::expected<void, std::string> navigate(std::string_view label, std::string url) override;
    std::expected<void, std::string> reload(std::string_view label) override;
    std::expected<void, std::string> eval(std::string_view label, std::string script) override;
    std::expected<void, std::string> print(std::string_view label) override;
    std::expected<void, std::string> emit(std::string_view event, nlohmann::json payload) override;
    void show_message(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) override;
    std::expected<Updater, std::string> make_updater() const override;
    std::shared_ptr<Network> network() const override { return m_network; }
    std::string page_origin(std::string_view label) const override;

private:
    App app();
    void launch();
    void start();
    [[noreturn]] void fail(std::string const& text);
    void request_exit(std::optional<int> code, bool restart);
    void window_destroyed(std::string const& label);
    void present_windows();
    WindowGtk* find(std::string_view label) const;
    std::optional<std::string> window_of(WebKitWebView* web_view) const;
    CommandReply handle_call(Caller const& caller, PageCall const& call);
    void deliver(std::string const& event, nlohmann::json const& payload);
    std::expected<void, std::string> on_main_thread(std::string_view label, std::function<void(WindowGtk&)> action);
    void clean_up();

    Context m_context;
    Hooks m_hooks;
    std::shared_ptr<ManagedState const> m_state;
    std::expected<std::filesystem::path, std::string> m_executable;
    std::vector<std::string> m_arguments;
    SingleInstance m_instance;
    std::shared_ptr<Network> m_network; // any thread

    // Main thread only from here on, except where said.
    MainLoop m_loop; // any thread
    std::unique_ptr<WebEngine> m_engine;
    WindowStateGtk m_window_states; // outlives the windows, which it writes down as they go
    std::map<std::string, std::unique_ptr<WindowGtk>, std::less<>> m_windows;
    std::vector<std::unique_ptr<WindowGtk>> m_gone; // destroyed windows, dropped outside their own signal handlers
    Events m_events;
    Printing m_printing;
    MessageDialogs m_dialogs;
    bool m_exit_decided = false;
    bool m_restart = false;
    int m_exit_code = 0;

    mutable std::mutex m_labels_mutex;
    std::set<std::string, std::less<>> m_labels; // guarded by m_labels_mutex: has_window() is for any thread
};

}
