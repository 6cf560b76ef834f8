/*
 * Runs the application from the claim of the single instance to its exit code. run() calls the
 * launch hook, posts start() to create the windows and call the setup hook, and stays in the loop
 * until request_exit() ends it; the exit hook and the clean-up follow. m_exit_decided ties these
 * together: once set, further exit requests and a late start() do nothing. A failed launch or
 * setup leaves the process through fail() instead.
 */
#include "framework/gtk/GtkPlatform.h"

#include <cstdio>
#include <cstdlib>

#include <webkit2/webkit2.h>

#include "framework/Log.h"
#include "framework/StateFolder.h"
#include "framework/gio/GioNetwork.h"
#include "framework/updater/Updater.h"
#include "framework/gtk/RestartGtk.h"

namespace tovrek::framework::gtk {

namespace {

std::filesystem::path window_state_file()
{
    // An empty folder is passed on as it is; joined with the name it would become a relative path
    // in the working directory.
    auto folder = state_folder();
    return folder.empty() ? folder : folder / "window.json";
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
    , m_network(make_gio_network())
    , m_window_states(window_state_file())
{
    // The callbacks capture a plain this because shared_from_this() does not work until the
    // constructor has finished. The channel goes to m_engine, which this object owns.
    auto channel = std::make_unique<CommandChannel>(
        Permissions(m_context.config),
        [this](WebKitWebView* web_view) { return window_of(web_view); },
        [this](Caller const& caller, PageCall const& call) { return handle_call(caller, call); });
    m_engine = std::make_unique<WebEngine>(m_context, std::move(channel));
}

GtkPlatform::~GtkPlatform() = default;

App GtkPlatform::app()
{
    // Needs a shared_ptr that owns this object, and throws std::bad_weak_ptr without one; the back
    // end creates the platform with make_shared.
    return App(shared_from_this(), m_state);
}

int GtkPlatform::run()
{
    // Keeps the platform alive until run() returns, even if a hook or task drops the last other
    // reference.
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
    // Posted so that the windows are created inside the running loop, after the launch hook has
    // returned.
    m_loop.post([self] { self->start(); });
    m_loop.run();
    m_loop.stop_taking_tasks();
    // Set here as well for a loop that ended without request_exit(), so that an exit asked for by
    // the exit hook has no effect.
    m_exit_decided = true;

    if (m_hooks.exit)
        m_hooks.exit(app());
    clean_up();

    if (m_restart) {
        // The claim is given up before the new copy starts, which could otherwise find it held and
        // end as the secondary one.
        m_instance.release();
        if (!m_executable) {
            log::framework().error("the application could not be started again: {}", m_executable.error());
            return 1;
        }
        // Coming back from this call counts as a failure: the text it returns is logged and the
        // exit code is 1.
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
        // fail() does not return, so the first window that cannot be created ends the start and no
        // later one is tried.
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
    // std::_Exit need not flush the standard streams, so both are flushed by hand or their last
    // lines could be lost.
    std::fflush(stdout);
    std::fprintf(stderr, "fatal error: the application could not be set up: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

std::expected<std::filesystem::path, std::string> GtkPlatform::resource_dir() const
{
    if (!m_executable)
        return std::unexpected(m_executable.error());
    // For /opt/x/bin/tovrek this is /opt/x/bin/../lib/tovrek, which canonical() turns into
    // /opt/x/lib/tovrek. It also resolves symbolic links and fails when the folder does not exist.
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
    // The hooks and the exit state are used on the main thread, so a call from elsewhere is posted
    // there, with a reference that keeps the platform alive until it runs.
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

// The first decision stands. The hook may hold back an exit but not a restart: it is asked in both
// cases, yet its answer counts only for an exit.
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
    // exit(3) gives 3 and a request without a code gives 0. For a restart run() does not use this
    // value.
    m_exit_code = restart ? 0 : code.value_or(0);
    m_loop.quit();
}

void GtkPlatform::show_message(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer)
{
    // Posted even from the main thread, so the caller returns before the dialog is shown. The
    // lambda is mutable so that the answer callback can be moved out of it.
    post([self = shared_from_this(), dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
        self->m_dialogs.show(dialog, std::move(on_answer));
    });
}

std::expected<Updater, std::string> GtkPlatform::make_updater() const
{
    if (!m_executable)
        return std::unexpected(m_executable.error());
    // The bundle is the folder above bin/.
    auto settings = updater_settings_from(m_context.config, m_executable->parent_path().parent_path());
    settings.network = m_network;
    return Updater::create(std::move(settings));
}

void GtkPlatform::clean_up()
{
    m_dialogs.close_all();
    m_printing.close_all();
    // The windows are moved to a local first, so code that runs while they are destroyed finds
    // m_windows already empty. The clear() is needed because a moved-from container need not be
    // empty.
    auto windows = std::move(m_windows);
    m_windows.clear();
    windows.clear(); // destroys each window without reporting it
    m_gone.clear();
    {
        std::lock_guard lock(m_labels_mutex);
        m_labels.clear();
    }
    // Comes after the windows are destroyed, as release_pending() expects the web views to be
    // gone.
    m_engine->channel().release_pending();
}

}
