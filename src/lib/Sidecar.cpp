#include "lib/Sidecar.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

#include <sys/wait.h>

namespace tovrek {

namespace {

constexpr auto stop_grace = std::chrono::seconds(2);

enum class Poll { Exited, Running, Failed, NotOurs };

Poll poll_exit(pid_t pid)
{
    for (;;) {
        int status = 0;
        pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid)
            return Poll::Exited;
        if (result == 0)
            return Poll::Running;
        if (errno == EINTR)
            continue;
        // ECHILD: someone else has reaped it, so the pid may already name another process.
        return errno == ECHILD ? Poll::NotOurs : Poll::Failed;
    }
}

}

void end_engine(EngineChild child)
{
    pid_t pid = child.pid;
    if (pid <= 0)
        return;
    // Opened while the child cannot have been reaped, so it wakes the wait the moment this very process ends.
    ChildWatch watch(pid);
    kill(pid, SIGTERM);

    auto deadline = std::chrono::steady_clock::now() + stop_grace;
    for (;;) {
        Poll poll = poll_exit(pid);
        if (poll == Poll::Exited || poll == Poll::NotOurs)
            return;
        auto left = deadline - std::chrono::steady_clock::now();
        if (poll == Poll::Failed || left <= std::chrono::steady_clock::duration::zero())
            break;
        watch.ended_within(left);
    }

    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

std::optional<std::uint16_t> Sidecar::port() const
{
    std::lock_guard lock(m_port_mutex);
    return m_port;
}

std::optional<std::unique_lock<std::mutex>> Sidecar::hold_for_launch()
{
    std::unique_lock launching(m_launch_mutex);
    std::lock_guard lock(m_child_mutex);
    if (m_stopped)
        return std::nullopt;
    return launching;
}

bool Sidecar::store(EngineChild child, std::uint16_t port)
{
    {
        std::lock_guard lock(m_child_mutex);
        if (m_stopped) {
            // Still under the lock, so a stop() that comes now also waits until this engine is gone.
            end_engine(child);
            return false;
        }
        m_child = child; // an earlier child is released, not stopped
    }
    std::lock_guard lock(m_port_mutex);
    m_port = port;
    return true;
}

std::optional<ChildWatch> Sidecar::watch()
{
    std::lock_guard lock(m_child_mutex);
    if (!m_child || m_child->pid <= 0)
        return std::nullopt;
    return ChildWatch(m_child->pid);
}

std::optional<int> Sidecar::reap_if_ended()
{
    std::lock_guard lock(m_child_mutex);
    if (m_stopped || !m_child || m_child->pid <= 0)
        return std::nullopt;
    int status = 0;
    pid_t result;
    while ((result = waitpid(m_child->pid, &status, WNOHANG)) < 0 && errno == EINTR) { }
    if (result != m_child->pid)
        return std::nullopt;
    m_child.reset();
    return status;
}

void Sidecar::stop()
{
    std::lock_guard launching(m_launch_mutex);
    std::lock_guard lock(m_child_mutex);
    m_stopped = true;
    auto child = std::exchange(m_child, std::nullopt);
    if (child)
        end_engine(*child);
}

}
