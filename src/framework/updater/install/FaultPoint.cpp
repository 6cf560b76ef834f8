/*
 * Counts the fault points a process passes and kills it with SIGKILL at the chosen one.
 */
#include "framework/updater/install/FaultPoint.h"

#ifdef TOVREK_FAULT_POINTS

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tovrek::framework {

void fault_point()
{
    static long const kill_at = [] {
        char const* value = std::getenv("TOVREK_FAULT_KILL_AT");
        return value ? std::atol(value) : 0L;
    }();
    static std::atomic<long> passed { 0 };
    // Counting starts at 1, so an unset variable (0) does not match. The count is written before
    // the kill, so the file names the fatal point.
    long now = ++passed;
    if (char const* count_file = std::getenv("TOVREK_FAULT_COUNT_FILE")) {
        if (FILE* file = std::fopen(count_file, "w")) {
            std::fprintf(file, "%ld\n", now);
            std::fclose(file);
        }
    }
    if (now == kill_at)
        std::raise(SIGKILL);
}

}

#endif
