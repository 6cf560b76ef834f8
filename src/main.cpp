#include <string_view>

#include "framework/gtk/GtkBackend.h"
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
    if (argc == 2 && std::string_view(argv[1]) == "--version")
        return tovrek::print_version();
    tovrek::run(tovrek::framework::gtk::backend(argc, argv));
}
