#pragma once

// Places in the install where the crash tests kill the installing process. They exist only in the test variant of
// the updater library, which is built with TOVREK_FAULT_POINTS; in every other build they are empty.

namespace tovrek::framework {

#ifdef TOVREK_FAULT_POINTS
// Counts the points passed; the one numbered by TOVREK_FAULT_KILL_AT (from 1) ends the process with SIGKILL.
void fault_point();
#else
inline void fault_point() { }
#endif

}
