#include "framework/gtk/GtkBackend.h"
#include "lib/Run.h"

int main(int argc, char** argv)
{
    tovrek::run(tovrek::framework::gtk::backend(argc, argv));
}
