#pragma once

// Starting a helper program that must not share anything with us: no shell, standard streams on the null device,
// no other descriptor inherited, default signal mask and dispositions.

#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovrek {

// Starts `program` (a path, not looked up in PATH) with the arguments after argv[0] and our environment.
// Returns the child's pid, which the caller must reap, or the system's text for why it could not start
// (including a program that is missing or not executable).
std::expected<pid_t, std::string> spawn_quiet(std::string const& program, std::vector<std::string> const& arguments);

}
