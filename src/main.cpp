#include <string_view>

#include "framework/gtk/GtkBackend.h"
#include "lib/Run.h"
#include "updater/UpdateRecovery.h"

int main(int argc, char** argv)
{
    // Before any toolkit sees the arguments: it must work without a display.
    if (argc == 2 && std::string_view(argv[1]) == "--version")
        return tovrek::print_version();
    tovrek::updater::recover_update(argv);
    tovrek::run(tovrek::framework::gtk::backend(argc, argv));
}
