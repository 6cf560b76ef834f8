/*
 * Starts a program through posix_spawn, with file actions and attributes that cut it off from this
 * process. FileActions and Attributes each own one libc object and remember whether its init
 * succeeded, so every early return in spawn_quiet releases what was set up by then. The
 * posix_spawn family returns its error number instead of setting errno, and system_text turns that
 * number into the message the caller gets.
 */
#include "support/QuietSpawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <system_error>

extern char** environ;

namespace tovrek {

namespace {

class FileActions {
public:
    FileActions() { m_error = posix_spawn_file_actions_init(&m_actions); }
    ~FileActions()
    {
        if (m_error == 0)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    // A copy would destroy the same libc object twice.
    FileActions(FileActions const&) = delete;
    FileActions& operator=(FileActions const&) = delete;

    int error() const { return m_error; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    int m_error = 0;
};

class Attributes {
public:
    Attributes() { m_error = posix_spawnattr_init(&m_attributes); }
    ~Attributes()
    {
        if (m_error == 0)
            posix_spawnattr_destroy(&m_attributes);
    }
    Attributes(Attributes const&) = delete;
    Attributes& operator=(Attributes const&) = delete;

    int error() const { return m_error; }
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    int m_error = 0;
};

std::unexpected<std::string> system_text(int error)
{
    return std::unexpected(std::generic_category().message(error));
}

}

std::expected<pid_t, std::string> spawn_quiet(std::string const& program, std::vector<std::string> const& arguments)
{
    FileActions actions;
    if (actions.error() != 0)
        return system_text(actions.error());
    for (int fd : { 0, 1, 2 }) {
        // The child opens the null device at exactly this number, replacing whatever stream it
        // would have inherited there.
        int error = posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (error != 0)
            return system_text(error);
    }

    Attributes attributes;
    if (attributes.error() != 0)
        return system_text(attributes.error());
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Descriptors that some library opened without close-on-exec must not leak into the child either.
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    // File actions run in the order they were added, so closing from 3 upwards comes after the
    // opens and leaves 0, 1 and 2 in place.
    if (int error = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); error != 0)
        return system_text(error);
#endif
    // Our threads may block the stop signals for a watcher; the child starts with nothing blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int error = posix_spawnattr_setsigmask(attributes.get(), &none); error != 0)
        return system_text(error);
    if (int error = posix_spawnattr_setsigdefault(attributes.get(), &all); error != 0)
        return system_text(error);
    // The mask and the default set stored above take effect only because their flags are set here.
    if (int error = posix_spawnattr_setflags(attributes.get(), flags); error != 0)
        return system_text(error);

    std::vector<char*> argv;
    // The pointers borrow from `program` and `arguments`, which outlive the call; the casts only
    // satisfy the C signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int error = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ); error != 0)
        return system_text(error);
    return pid;
}

}
