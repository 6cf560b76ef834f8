#include <cstdio>
#include <span>

#include "framework/gtk/GtkBackend.h"
#include "lib/CommandLine.h"
#include "lib/Run.h"
#include "lib/StopSignals.h"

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
    case tovrek::CommandLineAction::Refuse:
        std::fputs(tovrek::refusal_text(request.refused).c_str(), stderr);
        return tovrek::usage_error_status;
    case tovrek::CommandLineAction::Run:
        break;
    }
    tovrek::run(tovrek::framework::gtk::backend(argc, argv));
}
