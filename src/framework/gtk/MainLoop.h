#pragma once

// The GTK main loop and the way other threads hand it work.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace tovrek::framework::gtk {

class MainLoop {
public:
    MainLoop(); // on the thread that will run the loop

    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

    // Queues the task to run on the main thread after the current event. Any thread. False once the loop has
    // been told to end: a task accepted after that would never run.
    bool post(std::function<void()> task);

    // Runs the loop until quit(). Main thread.
    void run();

    // Makes run() return once the current event is handled, and refuses tasks from now on. Main thread.
    void quit();

    // Refuses tasks from now on (the loop ended without quit(), or is about to).
    void stop_taking_tasks();

    bool is_ending() const;

private:
    std::thread::id m_main_thread;
    mutable std::mutex m_mutex;
    bool m_ending = false;
};

}
