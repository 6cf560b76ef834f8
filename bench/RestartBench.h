#pragma once

namespace tovrek::e2e {

// Prints how long a restart into an update takes as its user sees it (see RestartBench.cpp). Needs a display.
void measure_restart();

}
