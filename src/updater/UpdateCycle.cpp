#include "updater/UpdateCycle.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/Log.h"
#include "support/ThreadName.h"
#include "updater/BundleAccess.h"
#include "updater/MeteredWait.h"
#include "updater/UpdateRecovery.h"
#include "updater/Updates.h"

namespace tovrek::updater {

namespace {

// Clears `checking` however the check ends.
class CheckingFlag {
public:
    explicit CheckingFlag(std::atomic<bool>& flag)
        : m_flag(flag)
    {
    }
    ~CheckingFlag() { m_flag.store(false); }
    CheckingFlag(CheckingFlag const&) = delete;
    CheckingFlag& operator=(CheckingFlag const&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// A facility call that throws (say, out of memory for a huge archive) fails like any other facility error
// instead of ending the thread and the process with it.
template<typename Call>
auto guarded(Call&& call) -> decltype(call())
{
    try {
        return call();
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown error"));
    }
}

// Passes download progress to the page a few times a second at most. A download quick enough to end before the
// first report shows none; one that showed any ends at its total.
class ProgressThrottle {
public:
    static constexpr std::chrono::milliseconds interval { 250 };

    explicit ProgressThrottle(framework::App const& app)
        : m_app(app)
        , m_last(std::chrono::steady_clock::now())
    {
    }

    void report(Progress progress)
    {
        m_latest = progress;
        auto now = std::chrono::steady_clock::now();
        if (now - m_last < interval)
            return;
        m_last = now;
        m_shown = true;
        report_progress(m_app, progress);
    }

    void finish()
    {
        if (m_shown && m_latest)
            report_progress(m_app, *m_latest);
    }

private:
    framework::App const& m_app;
    std::chrono::steady_clock::time_point m_last;
    std::optional<Progress> m_latest;
    bool m_shown = false;
};

}

void check_inner(framework::App const& app)
{
    auto& updates = app.state<Updates>();
    bool page_asked = updates.page_asked.exchange(false);

    // Every check decides `required` afresh, and only a signed offer can make it true: a failed check or an answer
    // that nothing is newer clears it. It is written just before the first outcome is settled, so that no push
    // shows it half decided.
    auto updater = guarded([&] { return app->make_updater(); });
    if (!updater) {
        updates.failures.failed("updater unavailable: " + updater.error());
        updates.required.store(false);
        settle(app, Outcome::Unreachable);
        return;
    }

    auto checked = guarded([&] { return updater->check(); });
    if (!checked) {
        updates.failures.failed("update check did not complete: " + checked.error());
        updates.required.store(false);
        settle(app, Outcome::Unreachable);
        return;
    }
    if (!checked->has_value()) {
        // A server whose nodes disagree may say so between two offers: only what can never be installed goes. A
        // halted release does not wait: the facility removed its files, and the restart must not look for them.
        std::optional<std::string> waiting;
        {
            std::lock_guard lock(updates.pending_mutex);
            auto const& halted = updater->halted_release();
            if (halted && updates.pending && updates.pending->version == *halted && !updates.installing.load()) {
                log::updater().info("update {} was halted by its publisher; its download is dropped", *halted);
                updates.pending.reset();
            }
            if (updates.pending)
                waiting = updates.pending->version;
        }
        updater->forget_downloads(waiting);
        updates.failures.succeeded();
        updates.required.store(false);
        settle(app, Outcome::Current);
        return;
    }
    framework::Update update = std::move(**checked);

    // The server still offers the release that was rolled back here: nothing to install, and nothing wrong with the
    // server. Said once a run, not at every check.
    if (update.rejected()) {
        if (updates.rejected_told != update.version()) {
            log::updater().info("update {} is offered again; it was rolled back here, so it is not installed",
                update.version());
            updates.rejected_told = update.version();
        }
        updates.failures.succeeded();
        updates.required.store(false);
        settle(app, Outcome::Current);
        return;
    }

    updates.required.store(update.required());

    // A release this user could not install is not downloaded: it would be fetched again at every launch and
    // fail at every restart. For this copy there is nothing newer that it can take.
    if (!user_can_write_bundle(updater->settings().bundle_dir)) {
        updates.failures.failed("update " + update.version() + " is not downloaded: "
            + std::string(installed_for_all_users_text));
        settle(app, Outcome::Current);
        return;
    }

    bool same_release;
    {
        std::lock_guard lock(updates.pending_mutex);
        same_release = updates.pending && updates.pending->version == update.version();
    }
    if (same_release) {
        updates.failures.succeeded();
        settle(app, Outcome::Ready);
        return;
    }

    std::string version = update.version();
    // On a metered connection a release that is already complete beside the bundle still becomes ready.
    auto pause = metered_pause(app, version, page_asked);
    if (!pause())
        settle(app, Outcome::Downloading);
    ProgressThrottle throttle(app);
    auto archive = guarded([&] {
        return update.download([&](std::uint64_t done, std::optional<std::uint64_t> total) { throttle.report({ done, total }); },
            [&] { throttle.finish(); }, pause);
    });
    if (!archive && archive.error() == framework::download_paused_text) {
        wait_for_unmetered(app, version);
        return;
    }
    if (!archive) {
        updates.failures.failed("update download did not complete: " + archive.error());
        settle(app, Outcome::Unreachable);
        return;
    }

    log::updater().info("update {} downloaded and verified, waiting for a restart", version);
    {
        std::lock_guard lock(updates.pending_mutex);
        updates.pending.emplace(Pending { std::move(update), std::move(version), std::move(*archive) });
    }
    updates.failures.succeeded();
    settle(app, Outcome::Ready);
}

void check_once(framework::App const& app)
{
    auto& updates = app.state<Updates>();
    // One writer beside a bundle: a second copy (another session of the same user) would fetch into the same
    // folder and install whatever lies there. It asks nothing either: the page's state stays as it started.
    if (another_copy_updates()) {
        static std::once_flag told;
        std::call_once(told, [] {
            log::updater().info("another process runs this bundle and updates it; this one does not check for updates");
        });
        return;
    }
    // A connection that stopped being metered while the check paused its download (too late for the check that
    // the change starts, which found this one running) continues it at once.
    do {
        if (updates.checking.exchange(true))
            return;
        CheckingFlag reset(updates.checking);
        check_inner(app);
        // A page request that came while this check ran was served by it.
        updates.page_asked.store(false);
    } while (resume_due(app));
}

void spawn(framework::App const& app, Schedule schedule)
{
    try {
        // The update thread keeps the watch: both last as long as the process.
        std::thread([app, schedule, watch = resume_when_unmetered(app)] {
            name_this_thread("update-cycle");
            std::this_thread::sleep_for(schedule.first);
            for (;;) {
                try {
                    check_once(app);
                } catch (std::exception const& error) {
                    app.state<Updates>().failures.failed(std::string("update check did not complete: ") + error.what());
                }
                std::this_thread::sleep_for(schedule.every);
            }
        }).detach();
    } catch (std::exception const& error) {
        log::updater().error("update: could not start the update thread: {}", error.what());
        std::terminate();
    }
}

void check_in_background(framework::App const& app, char const* thread_name)
{
    try {
        std::thread([app, thread_name] {
            name_this_thread(thread_name);
            try {
                check_once(app);
            } catch (std::exception const& error) {
                app.state<Updates>().failures.failed(std::string("update check did not complete: ") + error.what());
            }
        }).detach();
    } catch (std::exception const& error) {
        log::updater().error("update: could not start a check: {}", error.what());
    }
}

}
