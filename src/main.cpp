#include "framework/gtk/GtkBackend.h"
#include "lib/Run.h"
#include "lib/StopSignals.h"

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread, and every web engine helper those threads start, inherits it.
    tovrek::block_stop_signals();
    tovrek::run(tovrek::framework::gtk::backend(argc, argv));
}
