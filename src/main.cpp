#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "framework/Log.h"
#include "framework/gtk/GtkBackend.h"
#include "framework/gtk/RestartGtk.h"
#include "lib/CommandLine.h"
#include "lib/Run.h"
#include "lib/StopSignals.h"
#include "updater/FileUpdate.h"
#include "updater/UpdateRecovery.h"

namespace {

// Runs before the initialisers of every shared library, not only before main: the web engine's libraries start a
// thread of their own while they load (a memory scavenger), and a thread with the stop signals unblocked would take a
// terminal's Ctrl-C with its default action and end the process.
void block_stop_signals_first(int, char**, char**)
{
    tovrek::block_stop_signals();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const block_before_libraries)(int, char**, char**)
    = block_stop_signals_first;

// `--install-update FILE`: no window, no network. Refusals get one line on standard error and their own status; an
// installed release starts in place of this process, as a restart into an update does.
int install_update(tovrek::CommandLineRequest const& request, std::vector<std::string> const& arguments)
{
    tovrek::log::init();
    // What an earlier install or rollback left half done is finished first, as at every start.
    if (auto previous = tovrek::updater::recover_before_install()) {
        tovrek::log::framework().error("{}", tovrek::framework::gtk::restart_executable(*previous, arguments));
        return 1;
    }
    auto context = tovrek::built_in_context();
    if (!context) {
        std::fprintf(stderr, "the built-in context failed while it was being created: %s\n", context.error().c_str());
        return 101;
    }
    auto installed = tovrek::updater::install_update_from_file(context->config, request.update_file,
        request.signature_file);
    if (!installed) {
        std::fprintf(stderr, "tovrek: %s\n", installed.error().text.c_str());
        return installed.error().status;
    }
    auto failed = tovrek::framework::gtk::restart_executable(*installed, { arguments.front() });
    std::fprintf(stderr, "tovrek: the update is installed, but %s\n", failed.c_str());
    return tovrek::updater::update_not_started_status;
}

}

int main(int argc, char** argv)
{
    // Before any toolkit sees the arguments: it must work without a display.
    char const* const* arguments = argv + 1;
    auto request = tovrek::read_command_line(std::span(arguments, argc > 0 ? argc - 1 : 0));
    switch (request.action) {
    case tovrek::CommandLineAction::Help:
        std::fputs(tovrek::help_text().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case tovrek::CommandLineAction::Version:
        return tovrek::print_version();
    case tovrek::CommandLineAction::InstallUpdate:
        return install_update(request, std::vector<std::string>(argv, argv + argc));
    case tovrek::CommandLineAction::Refuse:
        std::fputs(tovrek::refusal_text(request.refused, request.why).c_str(), stderr);
        return tovrek::usage_error_status;
    case tovrek::CommandLineAction::Run:
        break;
    }
    // A new version's start is counted before anything that can fail: the toolkit, the web context, the session bus.
    tovrek::log::init();
    if (auto previous = tovrek::updater::recover_update()) {
        // The previous version is back in the bundle: its shell runs in place of this process.
        std::vector<std::string> same_arguments(argv, argv + argc);
        tovrek::log::framework().error("{}", tovrek::framework::gtk::restart_executable(*previous, same_arguments));
        return 1;
    }
    tovrek::run(tovrek::framework::gtk::backend(argc, argv));
}
