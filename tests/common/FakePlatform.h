/*
 * Implements framework::Platform with plain containers: calls append to them or count up, and the
 * accessors hand a test copies to check. Several answers come from public fields that a test fills
 * in beforehand. One mutex guards the private state, with locked() for most changes and copy() for
 * most reads; locked() also wakes wait_until(). Posted tasks run nowhere but in run_posted(), on
 * the thread that calls it.
 */
#pragma once

// A stand-in for the desktop framework that records what the shell asks of it. Thread-safe, like the real one.
// Posted tasks are queued; a test runs them with run_posted() to play the main thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/App.h"
#include "framework/updater/Updater.h"
#include "FakeNetwork.h"

namespace tovrek::testing {

class FakePlatform final : public framework::Platform {
public:
    struct Dialog {
        framework::MessageDialog dialog;
        std::function<void(framework::DialogAnswer)> on_answer;
    };
    struct Emitted {
        std::string event;
        nlohmann::json payload;
    };

    framework::Config config_value;
    std::expected<std::filesystem::path, std::string> resource_dir_value = std::unexpected(std::string("no resources"));
    std::function<std::expected<framework::Updater, std::string>()> updater_factory;
    std::string page_origin_value;
    std::shared_ptr<FakeNetwork> network_value = std::make_shared<FakeNetwork>();

    int run() override { return 0; }

    framework::Config const& config() const override { return config_value; }

    std::expected<std::filesystem::path, std::string> resource_dir() const override { return resource_dir_value; }

    bool post(std::function<void()> task) override
    {
        locked([&] { m_posted.push_back(std::move(task)); });
        return true;
    }

    // Only records the code: the process and the caller carry on, so a test can see several exits.
    void exit(int code) override
    {
        locked([&] { m_exits.push_back(code); });
    }

    void restart() override
    {
        locked([&] { ++m_restarts; });
    }

    // The hooks of the newest window replace those before, so window_hooks() gives the last set
    // whatever the label. A label already present stays in the set once, and the call still
    // succeeds.
    std::expected<void, std::string> create_window(framework::WindowConfig const& config, framework::WindowHooks hooks) override
    {
        locked([&] {
            m_windows.insert(config.label);
            m_hooks = std::move(hooks);
        });
        return {};
    }

    bool has_window(std::string_view label) const override
    {
        std::lock_guard lock(m_mutex);
        return m_windows.contains(std::string(label));
    }

    std::expected<void, std::string> navigate(std::string_view label, std::string url) override
    {
        // has_window() takes and releases the mutex itself, so the check must stay outside
        // locked(); one thread cannot lock a std::mutex twice.
        if (!has_window(label))
            return std::unexpected(std::string("no such window"));
        locked([&] { m_navigations.push_back(std::move(url)); });
        return {};
    }

    std::expected<void, std::string> reload(std::string_view label) override
    {
        if (!has_window(label))
            return std::unexpected(std::string("no such window"));
        locked([&] { m_reloads.push_back(std::string(label)); });
        return {};
    }

    std::string page_origin(std::string_view) const override { return page_origin_value; }

    std::expected<void, std::string> eval(std::string_view label, std::string script) override
    {
        if (!has_window(label))
            return std::unexpected(std::string("no such window"));
        locked([&] { m_scripts.push_back(std::move(script)); });
        return {};
    }

    std::expected<void, std::string> print(std::string_view label) override
    {
        if (!has_window(label))
            return std::unexpected(std::string("no such window"));
        std::lock_guard lock(m_mutex);
        // Counted before print_error is looked at, so prints() includes attempts that fail this
        // way but not those for an unknown window.
        ++m_prints;
        if (print_error)
            return std::unexpected(*print_error);
        return {};
    }

    std::expected<void, std::string> emit(std::string_view event, nlohmann::json payload) override
    {
        locked([&] { m_emitted.push_back({ std::string(event), std::move(payload) }); });
        return {};
    }

    // Returns without an answer. A test takes the dialog from dialogs() and calls its on_answer to
    // play the user's choice.
    void show_message(framework::MessageDialog dialog, std::function<void(framework::DialogAnswer)> on_answer) override
    {
        locked([&] { m_dialogs.push_back({ std::move(dialog), std::move(on_answer) }); });
    }

    std::expected<framework::Updater, std::string> make_updater() const override
    {
        // Calling an empty std::function would throw std::bad_function_call, so a missing factory
        // becomes an error value.
        if (!updater_factory)
            return std::unexpected(std::string("no updater in this test"));
        return updater_factory();
    }

    std::shared_ptr<framework::Network> network() const override { return network_value; }

    // Test controls and observations.
    std::optional<std::string> print_error;

    void add_window(std::string label) { locked([&] { m_windows.insert(std::move(label)); }); }
    void remove_window(std::string const& label) { locked([&] { m_windows.erase(label); }); }

    // Runs the queued main-thread tasks (and any they queue) in order; returns how many ran.
    int run_posted()
    {
        int ran = 0;
        for (;;) {
            // The task is moved out and runs with the mutex free, since it may call post() or
            // other methods that lock. If one queued task posts a second, both run and the result
            // is 2; a task that always posts itself again keeps this loop from ending.
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_posted.empty())
                    return ran;
                task = std::move(m_posted.front());
                m_posted.pop_front();
            }
            task();
            ++ran;
        }
    }

    std::vector<int> exits() const { return copy(m_exits); }
    int restarts() const { return copy(m_restarts); }
    int prints() const { return copy(m_prints); }
    std::vector<std::string> navigations() const { return copy(m_navigations); }
    std::vector<std::string> reloads() const { return copy(m_reloads); }
    std::vector<std::string> scripts() const { return copy(m_scripts); }
    std::vector<Emitted> emitted() const { return copy(m_emitted); }
    std::vector<Dialog> dialogs() const { return copy(m_dialogs); }
    framework::WindowHooks window_hooks() const { return copy(m_hooks); }

    // Waits (bounded) until the predicate, evaluated under the lock on this fake, holds.
    template<typename Predicate>
    bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        // The predicate runs on entry, after wake-ups and once more at the limit, so the result is
        // its last value. It must use the _locked accessors: the copying ones would lock the mutex
        // this thread already holds.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }

    // For use inside wait_until's predicate only (the lock is held there).
    std::size_t exit_count_locked() const { return m_exits.size(); }
    std::size_t script_count_locked() const { return m_scripts.size(); }
    std::size_t emitted_count_locked() const { return m_emitted.size(); }
    std::size_t dialog_count_locked() const { return m_dialogs.size(); }
    std::size_t posted_count_locked() const { return m_posted.size(); }

private:
    // The change runs with the mutex held, so it must not call a method that locks. Waiters are
    // notified after the release, so a woken one need not block on this thread.
    template<typename F>
    void locked(F&& change)
    {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    // The argument is a reference to a member, so nothing is read until the lock is held; the
    // returned copy is made before the lock is released.
    template<typename T>
    T copy(T const& value) const
    {
        std::lock_guard lock(m_mutex);
        return value;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_posted;
    std::vector<int> m_exits;
    int m_restarts = 0;
    int m_prints = 0;
    std::set<std::string> m_windows;
    framework::WindowHooks m_hooks;
    std::vector<std::string> m_navigations;
    std::vector<std::string> m_reloads;
    std::vector<std::string> m_scripts;
    std::vector<Emitted> m_emitted;
    std::vector<Dialog> m_dialogs;
};

// An application handle on a fake platform with the given managed records.
template<typename... Records>
framework::App make_app(std::shared_ptr<FakePlatform> platform, std::shared_ptr<Records>... records)
{
    // Records are managed in argument order before the App is built, so it starts with all of them
    // in place.
    auto state = std::make_shared<framework::ManagedState>();
    (state->manage(std::move(records)), ...);
    return framework::App(std::move(platform), std::move(state));
}

}
