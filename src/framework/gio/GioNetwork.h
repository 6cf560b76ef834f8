#pragma once

// The desktop's network facts from GIO: its network monitor says whether the connection is metered, its proxy
// resolver which proxy the user's settings name for an address (whichever implementation the session provides:
// the desktop's own settings, a PAC file, the environment).

#include <memory>

#include "framework/Network.h"

namespace tovrek::framework {

// Main thread, in the main context that the event loop runs: the monitor tells its changes there.
std::shared_ptr<Network> make_gio_network();

}
