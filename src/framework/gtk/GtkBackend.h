#pragma once

#include "framework/Backend.h"

namespace tovrek::framework::gtk {

// The GTK back end. Takes the process's arguments, which a restart passes on unchanged; the running executable
// is found now, before an update could replace the bundle.
Backend backend(int argc, char** argv);

}
