#include "support/Spawn.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace tovrek {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& string : strings)
        result.push_back(string.data());
    result.push_back(nullptr);
    return result;
}

// The two descriptions of one spawn, released with it.
class SpawnSettings {
public:
    SpawnSettings()
    {
        m_error = posix_spawn_file_actions_init(&m_actions);
        m_have_actions = m_error == 0;
        if (m_error == 0)
            m_error = posix_spawnattr_init(&m_attributes);
        m_have_attributes = m_have_actions && m_error == 0;
    }
    ~SpawnSettings()
    {
        if (m_have_attributes)
            posix_spawnattr_destroy(&m_attributes);
        if (m_have_actions)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSettings(SpawnSettings const&) = delete;
    SpawnSettings& operator=(SpawnSettings const&) = delete;

    // Runs the step (which returns 0 or an error number) if every step before it succeeded.
    template<typename Step>
    void then(Step step)
    {
        if (m_error == 0)
            m_error = step(&m_actions, &m_attributes);
    }

    int error() const { return m_error; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    int m_error = 0;
    bool m_have_actions = false;
    bool m_have_attributes = false;
};

}

std::expected<SpawnedProcess, int> spawn_with_pipes(SpawnRequest const& request)
{
    auto output = open_pipe();
    if (!output)
        return std::unexpected(output.error());
    auto errors = open_pipe();
    if (!errors)
        return std::unexpected(errors.error());

    SpawnSettings settings;
    // A process group of its own: Ctrl-C in the shell's terminal must reach the shell's guarded quit, not the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT; // only the descriptors named in the actions below survive
#endif
    settings.then([&](auto*, posix_spawnattr_t* attributes) { return posix_spawnattr_setflags(attributes, flags); });
    settings.then([](auto*, posix_spawnattr_t* attributes) { return posix_spawnattr_setpgroup(attributes, 0); });
    settings.then([](auto*, posix_spawnattr_t* attributes) {
        sigset_t none;
        sigemptyset(&none);
        return posix_spawnattr_setsigmask(attributes, &none);
    });
    settings.then([](auto*, posix_spawnattr_t* attributes) {
        sigset_t all;
        sigfillset(&all);
        return posix_spawnattr_setsigdefault(attributes, &all);
    });
    // A duplicated descriptor loses close-on-exec, so the two pipe ends become the child's 1 and 2.
    settings.then([&](posix_spawn_file_actions_t* actions, auto*) {
        return posix_spawn_file_actions_adddup2(actions, output->write_end.get(), STDOUT_FILENO);
    });
    settings.then([&](posix_spawn_file_actions_t* actions, auto*) {
        return posix_spawn_file_actions_adddup2(actions, errors->write_end.get(), STDERR_FILENO);
    });
#if defined(__APPLE__)
    settings.then([](posix_spawn_file_actions_t* actions, auto*) {
        return posix_spawn_file_actions_addinherit_np(actions, STDIN_FILENO);
    });
#else
    // Descriptors that someone opened without close-on-exec (a library, or the process that started us) stay
    // behind too.
    settings.then([](posix_spawn_file_actions_t* actions, auto*) {
        return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    });
#endif
    settings.then([&](posix_spawn_file_actions_t* actions, auto*) {
        return posix_spawn_file_actions_addchdir_np(actions, request.working_directory.c_str());
    });
    if (settings.error() != 0)
        return std::unexpected(settings.error());

    auto arguments = request.arguments;
    auto environment = request.environment;
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    pid_t pid = -1;
    settings.then([&](posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes) {
        return posix_spawn(&pid, request.program.c_str(), actions, attributes, argv.data(), envp.data());
    });
    if (settings.error() != 0)
        return std::unexpected(settings.error());

    // Our copies of the write ends close when this returns, so the reader sees the end of the stream once the
    // child (and anything it passed them to) is gone.
    SpawnedProcess spawned;
    spawned.pid = pid;
    spawned.output = std::move(output->read_end);
    spawned.errors = std::move(errors->read_end);
    return spawned;
}

}
