#include "framework/gtk/GtkPlatform.h"

#include <cstdio>
#include <cstdlib>

#include <webkit2/webkit2.h>

#include "framework/AssetScheme.h"
#include "framework/Log.h"
#include "framework/PageInterface.h"
#include "framework/StateFolder.h"
#include "framework/updater/Updater.h"
#include "framework/gtk/RestartGtk.h"

namespace tovrek::framework::gtk {

namespace {

std::filesystem::path window_state_file()
{
    auto folder = state_folder();
    return folder.empty() ? folder : folder / "window.json";
}

std::string no_window(std::string_view label)
{
    return "there is no window labelled " + std::string(label);
}

}

GtkPlatform::GtkPlatform(Context context, Hooks hooks, std::shared_ptr<ManagedState const> state,
    std::expected<std::filesystem::path, std::string> executable, std::vector<std::string> arguments)
    : m_context(std::move(context))
    , m_hooks(std::move(hooks))
    , m_state(std::move(state))
    , m_executable(std::move(executable))
    , m_arguments(std::move(arguments))
    , m_instance(m_context.config.identifier)
    , m_window_states(window_state_file())
{
    auto channel = std::make_unique<CommandChannel>(
        Permissions(m_context.config),
        [this](WebKitWebView* web_view) { return window_of(web_view); },
        [this](Caller const& caller, PageCall const& call) { return handle_call(caller, call); });
    m_engine = std::make_unique<WebEngine>(m_context, std::move(channel));
}

GtkPlatform::~GtkPlatform() = default;

App GtkPlatform::app()
{
    return App(shared_from_this(), m_state);
}

int GtkPlatform::run()
{
    auto self = shared_from_this();
    // One copy per session: a later launch brings this one's window forward and ends before it starts anything.
    auto present = [weak = weak_from_this()] {
        if (auto platform = weak.lock())
            platform->present_windows();
    };
    if (m_instance.claim(present) == SingleInstance::Role::Secondary) {
        log::framework().info("{} is already running: its window is brought forward", m_context.config.product_name);
        m_instance.hand_over();
        return 0;
    }
    // This process is now the one running copy.
    launch();
    m_loop.post([self] { self->start(); });
    m_loop.run();
    m_loop.stop_taking_tasks();
    m_exit_decided = true;

    if (m_hooks.exit)
        m_hooks.exit(app());
    clean_up();

    if (m_restart) {
        m_instance.release();
        if (!m_executable) {
            log::framework().error("the application could not be started again: {}", m_executable.error());
            return 1;
        }
        log::framework().error("{}", restart_executable(*m_executable, m_arguments));
        return 1;
    }
    return m_exit_code;
}

void GtkPlatform::launch()
{
    if (!m_hooks.launch)
        return;
    if (auto launched = m_hooks.launch(app()); !launched)
        fail(launched.error());
}

void GtkPlatform::start()
{
    // An exit decided before the loop first ran (a stop signal during the launch) leaves nothing to set up.
    if (m_exit_decided)
        return;
    for (auto const& window : m_context.config.windows) {
        if (!window.create)
            continue;
        if (auto created = create_window(window, {}); !created)
            fail("the window " + window.label + " could not be created: " + created.error());
    }
    if (!m_hooks.setup)
        return;
    if (auto ready = m_hooks.setup(app()); !ready)
        fail(ready.error());
}

void GtkPlatform::fail(std::string const& text)
{
    // What the launch hook started must not outlive us: the exit hook ends it. Then leave at once, as the web
    // engine's threads make running static destructors unsafe.
    m_exit_decided = true;
    m_loop.stop_taking_tasks();
    if (m_hooks.exit)
        m_hooks.exit(app());
    std::fflush(stdout);
    std::fprintf(stderr, "fatal error: the application could not be set up: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

std::expected<std::filesystem::path, std::string> GtkPlatform::resource_dir() const
{
    if (!m_executable)
        return std::unexpected(m_executable.error());
    auto folder = m_executable->parent_path() / ".." / "lib" / "tovrek";
    std::error_code error;
    auto resolved = std::filesystem::canonical(folder, error);
    if (error)
        return std::unexpected("the resource folder " + folder.string() + " could not be found: " + error.message());
    return resolved;
}

bool GtkPlatform::post(std::function<void()> task)
{
    return m_loop.post(std::move(task));
}

void GtkPlatform::exit(int code)
{
    if (!m_loop.is_main_thread()) {
        post([self = shared_from_this(), code] { self->request_exit(code, false); });
        return;
    }
    request_exit(code, false);
}

void GtkPlatform::restart()
{
    if (!m_loop.is_main_thread()) {
        post([self = shared_from_this()] { self->request_exit(restart_code, true); });
        return;
    }
    request_exit(restart_code, true);
}

void GtkPlatform::request_exit(std::optional<int> code, bool restart)
{
    if (m_exit_decided)
        return;
    bool prevented = m_hooks.exit_requested && m_hooks.exit_requested(app(), code);
    if (m_exit_decided)
        return; // the hook itself ended the application
    if (prevented && !restart)
        return;
    m_exit_decided = true;
    m_restart = restart;
    m_exit_code = restart ? 0 : code.value_or(0);
    m_loop.quit();
}

std::expected<void, std::string> GtkPlatform::create_window(WindowConfig const& config, WindowHooks hooks)
{
    if (!m_loop.is_main_thread())
        return std::unexpected(std::string("windows can only be created on the main thread"));
    if (m_exit_decided)
        return std::unexpected(std::string("the application is ending"));
    if (m_windows.contains(config.label))
        return std::unexpected("there is already a window labelled " + config.label);

    auto label = config.label;
    WindowGtk::Events events;
    events.close_requested = [this, label] { return m_hooks.close_requested && m_hooks.close_requested(app(), label); };
    events.load_committed = [this, label] { m_events.clear(label); };
    events.load_finished = [this, label] {
        if (m_hooks.page_loaded)
            m_hooks.page_loaded(app(), label);
    };
    events.page_shown = [this, label] {
        if (m_hooks.page_shown)
            m_hooks.page_shown(app(), label);
    };
    events.print_requested = [this, label] {
        if (auto* window = find(label); window) {
            if (auto opened = m_printing.open(*window); !opened)
                log::framework().debug("the page's print request was not followed: {}", opened.error());
        }
    };
    events.page_ended = [this, label](std::string const& reason, EndedDuring during) {
        if (m_hooks.page_ended)
            m_hooks.page_ended(app(), label, reason, during);
    };
    events.destroyed = [this, label] { window_destroyed(label); };

    // Shown only once it has been given its remembered size and place.
    auto hidden = config;
    hidden.visible = false;
    auto window = std::make_unique<WindowGtk>(*m_engine, hidden, std::move(hooks), std::move(events), m_context.window_icon);
    auto* created = window.get();
    m_window_states.restore_and_follow(created->window(), config);
    if (config.visible)
        gtk_widget_show(GTK_WIDGET(created->window()));
    m_windows.emplace(label, std::move(window));
    {
        std::lock_guard lock(m_labels_mutex);
        m_labels.insert(label);
    }
    created->load(page_url(config.url));
    return {};
}

void GtkPlatform::window_destroyed(std::string const& label)
{
    m_events.clear(label);
    if (auto found = m_windows.find(label); found != m_windows.end()) {
        m_gone.push_back(std::move(found->second));
        m_windows.erase(found);
    }
    {
        std::lock_guard lock(m_labels_mutex);
        m_labels.erase(label);
    }
    if (!m_windows.empty() || m_exit_decided)
        return;
    // The last window has gone: an exit request without a code, outside the window's own destruction.
    post([self = shared_from_this()] {
        self->m_gone.clear();
        if (self->m_windows.empty())
            self->request_exit(std::nullopt, false);
    });
}

void GtkPlatform::present_windows()
{
    for (auto const& [label, window] : m_windows)
        gtk_window_present(window->window());
}

bool GtkPlatform::has_window(std::string_view label) const
{
    std::lock_guard lock(m_labels_mutex);
    return m_labels.contains(label);
}

WindowGtk* GtkPlatform::find(std::string_view label) const
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

std::optional<std::string> GtkPlatform::window_of(WebKitWebView* web_view) const
{
    for (auto const& [label, window] : m_windows)
        if (window->web_view() == web_view)
            return label;
    return std::nullopt;
}

std::expected<void, std::string> GtkPlatform::on_main_thread(std::string_view label, std::function<void(WindowGtk&)> action)
{
    if (!has_window(label))
        return std::unexpected(no_window(label));
    bool posted = post([self = shared_from_this(), label = std::string(label), action = std::move(action)] {
        // The window may have gone since; then there is nothing to do.
        if (auto* window = self->find(label))
            action(*window);
    });
    if (!posted)
        return std::unexpected(std::string("the application is ending"));
    return {};
}

std::expected<void, std::string> GtkPlatform::navigate(std::string_view label, std::string url)
{
    return on_main_thread(label, [url = std::move(url)](WindowGtk& window) { window.load(url); });
}

std::expected<void, std::string> GtkPlatform::reload(std::string_view label)
{
    // At once on the main thread: the page-ended hook asks from inside the web view's own report of the end.
    if (m_loop.is_main_thread()) {
        auto* window = find(label);
        if (!window)
            return std::unexpected(no_window(label));
        window->reload_shown();
        return {};
    }
    return on_main_thread(label, [](WindowGtk& window) { window.reload_shown(); });
}

std::expected<void, std::string> GtkPlatform::eval(std::string_view label, std::string script)
{
    // On the main thread the script goes to the page at once: posted, it would come after an exit asked for in the
    // same task, and the loop would end without running it (a quit that tells the page and then goes through).
    if (m_loop.is_main_thread()) {
        auto* window = find(label);
        if (!window)
            return std::unexpected(no_window(label));
        window->evaluate(script);
        return {};
    }
    return on_main_thread(label, [script = std::move(script)](WindowGtk& window) { window.evaluate(script); });
}

std::expected<void, std::string> GtkPlatform::print(std::string_view label)
{
    if (!m_loop.is_main_thread())
        return std::unexpected(std::string("the print panel can only be opened on the main thread"));
    auto* window = find(label);
    if (!window)
        return std::unexpected(no_window(label));
    return m_printing.open(*window);
}

std::expected<void, std::string> GtkPlatform::emit(std::string_view event, nlohmann::json payload)
{
    bool posted = post([self = shared_from_this(), event = std::string(event), payload = std::move(payload)] {
        self->deliver(event, payload);
    });
    if (!posted)
        return std::unexpected(std::string("the application is ending"));
    return {};
}

void GtkPlatform::deliver(std::string const& event, nlohmann::json const& payload)
{
    auto script = event_dispatch_script(event, payload);
    for (auto const& label : m_events.listeners(event))
        if (auto* window = find(label))
            window->evaluate(script);
}

void GtkPlatform::show_message(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer)
{
    post([self = shared_from_this(), dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
        self->m_dialogs.show(dialog, std::move(on_answer));
    });
}

std::expected<Updater, std::string> GtkPlatform::make_updater() const
{
    if (!m_executable)
        return std::unexpected(m_executable.error());
    // The bundle is the folder above bin/.
    return Updater::create(updater_settings_from(m_context.config, m_executable->parent_path().parent_path()));
}

std::string GtkPlatform::page_origin(std::string_view label) const
{
    auto* window = find(label);
    return window ? window->page_origin() : std::string();
}

CommandReply GtkPlatform::handle_call(Caller const& caller, PageCall const& call)
{
    switch (call.kind) {
    case PageCallKind::Invoke: {
        std::optional<CommandReply> reply;
        if (m_hooks.command) {
            CommandCall command;
            command.name = call.name;
            command.window = caller.window;
            command.origin = caller.origin;
            command.args = call.value;
            command.settle_later = [weak = weak_from_this(), settle = caller.settle](CommandReply reply) {
                if (auto self = weak.lock())
                    self->post([settle, reply = std::move(reply)] { settle(reply); });
            };
            reply = m_hooks.command(app(), command);
        }
        if (!reply)
            return CommandReply::reject("unknown command");
        return *reply;
    }
    case PageCallKind::Listen: {
        // Only the page the window shows can receive events; a frame of another origin, or a page that has
        // already been replaced, cannot register for it.
        auto* window = find(caller.window);
        if (!window || window->page_origin() != caller.origin)
            return CommandReply::reject(std::string(CommandChannel::not_allowed));
        m_events.add(caller.window, call.name);
        if (m_hooks.listening) {
            post([self = shared_from_this(), label = caller.window, event = call.name] {
                self->m_hooks.listening(self->app(), label, event);
            });
        }
        return CommandReply::resolve();
    }
    case PageCallKind::Unlisten:
        m_events.remove(caller.window, call.name);
        return CommandReply::resolve();
    case PageCallKind::Emit:
        deliver(call.name, call.value);
        return CommandReply::resolve();
    case PageCallKind::CloseWindow:
        // After the answer has gone: the close may take the window and its page with it.
        post([self = shared_from_this(), label = caller.window] {
            if (auto* window = self->find(label))
                window->request_close();
        });
        return CommandReply::resolve();
    case PageCallKind::AppInfo:
        return CommandReply::resolve({ { "name", m_context.config.product_name },
            { "version", m_context.config.version }, { "identifier", m_context.config.identifier } });
    }
    return CommandReply::reject("unknown call");
}

void GtkPlatform::clean_up()
{
    m_dialogs.close_all();
    m_printing.close_all();
    auto windows = std::move(m_windows);
    m_windows.clear();
    windows.clear(); // destroys each window without reporting it
    m_gone.clear();
    {
        std::lock_guard lock(m_labels_mutex);
        m_labels.clear();
    }
    m_engine->channel().release_pending();
}

}
