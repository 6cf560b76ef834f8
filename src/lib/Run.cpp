#include "lib/Run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <pthread.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "framework/Context.h"
#include "framework/Log.h"
#include "lib/ShellHooks.h"
#include "lib/Sidecar.h"
#include "lib/StartFailure.h"
#include "lib/StartupStage.h"
#include "updater/Updates.h"

namespace tovrek {

namespace {

constexpr int assembly_failed_status = 101;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// One line on standard error and in the log, then the status that says the application never ran. A start from the
// desktop has no terminal: the log file is where its user can read why.
[[noreturn]] void fail(std::string line)
{
    std::replace(line.begin(), line.end(), '\n', ' ');
    log::lib().error("{}", line);
    log::flush();
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::exit(assembly_failed_status);
}

struct ContextJob {
    std::optional<std::expected<framework::Context, std::string>> result;
};

void* produce_context_on_thread(void* job)
{
    static_cast<ContextJob*>(job)->result = framework::produce_context();
    return nullptr;
}

// Reading the embedded data is deep work for a small default stack, so it gets a thread with 8 MiB of its own.
std::expected<framework::Context, std::string> produce_context_with_large_stack()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    ContextJob job;
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, produce_context_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        fail(std::string("the thread that creates the built-in context could not be started: ")
            + std::strerror(error));
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}

std::expected<framework::Context, std::string> built_in_context()
{
    return produce_context_with_large_stack();
}

int print_version()
{
    auto context = produce_context_with_large_stack();
    if (!context) {
        std::fprintf(stderr, "the built-in context failed while it was being created: %s\n", context.error().c_str());
        return assembly_failed_status;
    }
    std::printf("%s %s\n", context->config.product_name.c_str(), context->config.version.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void run(framework::Backend const& backend)
{
    // Logging is set up by then (main does it first). The dialog and updater facilities belong to the back end,
    // which sets them up (in that order) when it builds the platform below.
    auto state = std::make_shared<framework::ManagedState>();
    state->manage(std::make_shared<Sidecar>());
    state->manage(std::make_shared<updater::Updates>());
    state->manage(std::make_shared<StartFailure>());
    state->manage(std::make_shared<StartupStage>());

    auto hooks = shell_hooks();

    auto context = produce_context_with_large_stack();
    if (!context)
        fail("the built-in context failed while it was being created: " + context.error());

    auto product = context->config.product_name;
    auto platform = backend(std::move(*context), std::move(hooks), state);
    if (!platform)
        fail(product + " could not start: " + platform.error());

    int code = (*platform)->run();
    // Everything the quit must do is done: the engine has stopped and its output is logged, the window's place is
    // saved. What the libraries' exit handlers would still do (over a hundred of them, the GL drivers' among them)
    // only tidies memory the process is about to lose, and took longer than the rest of the quit.
    log::flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check(); // the check the exit handlers would have run
#endif
    std::_Exit(code);
}

}
