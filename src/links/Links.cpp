/*
 * Starts the configured opener as a child process for a web URL and leaves a detached thread to
 * collect its exit status. The URL is parsed once per call, and the private overloads share that
 * result between the check and the log lines. The opener path is shared state, read and replaced
 * under its mutex.
 */
#include "links/Links.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <sys/wait.h>
#include <thread>

#include "framework/Log.h"
#include "links/ParsedUrl.h"
#include "support/QuietSpawn.h"
#include "support/ThreadName.h"

namespace tovrek::links {

namespace {

struct Opener {
    std::mutex mutex;
    std::string program = "/usr/bin/xdg-open"; // guarded by mutex; the set-up replaces it with the configured one
};

Opener& opener()
{
    static Opener* the = new Opener; // never destroyed: an opener may be started while the process exits
    return *the;
}

std::string current_opener()
{
    // Returns a copy, so the lock is released before the child is spawned.
    auto& the = opener();
    std::lock_guard lock(the.mutex);
    return the.program;
}

bool is_web(ParsedUrl const& parsed)
{
    return (parsed.scheme == "http" || parsed.scheme == "https") && parsed.host && !parsed.host->empty();
}

std::string origin(ParsedUrl const& parsed)
{
    if (parsed.scheme.empty())
        return "unknown:";
    if (parsed.host)
        return parsed.scheme + "://" + *parsed.host;
    return parsed.scheme + ":";
}

void reap(pid_t pid)
{
    name_this_thread("opener-reaper");
    int status = 0;
    // Waits for this one pid, so no other child's status is taken; a signal that interrupts the
    // wait only repeats it.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) { }
}

}

bool is_web(std::string const& url)
{
    return is_web(ParsedUrl::parse(url));
}

std::string origin(std::string const& url)
{
    return origin(ParsedUrl::parse(url));
}

void open_in_browser(std::string const& url)
{
    auto parsed = ParsedUrl::parse(url);
    if (!is_web(parsed)) {
        log::links().warn("link: refused to open {} - only web addresses go to the browser", origin(parsed));
        return;
    }

    auto child = spawn_quiet(current_opener(), { url });
    if (!child) {
        log::links().error("link: could not open {} in the browser: {}", origin(parsed), child.error());
        return;
    }

    // std::thread throws when no thread can be started; nothing else here would reap the child,
    // and the process ends.
    try {
        std::thread(reap, *child).detach();
    } catch (std::exception const& error) {
        log::links().error("link: could not start a thread to wait for the opener: {}", error.what());
        std::terminate();
    }

    // Says only that the opener started; its exit status is discarded.
    log::links().info("link: opened {} in the default browser", origin(parsed));
}

void use_opener(std::string program)
{
    auto& the = opener();
    std::lock_guard lock(the.mutex);
    the.program = std::move(program);
}

}
