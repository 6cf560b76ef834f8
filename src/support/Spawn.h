#pragma once

// Starting a child process without a shell, with its output on pipes and nothing else of ours inherited.

#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/FileDescriptor.h"

namespace tovrek {

struct SpawnRequest {
    std::filesystem::path program;         // run as it is; never looked up on PATH
    std::vector<std::string> arguments;    // the whole argument list, first element included
    std::vector<std::string> environment;  // "NAME=value" pairs, the child's whole environment
    std::filesystem::path working_directory;
};

struct SpawnedProcess {
    pid_t pid = -1;
    FileDescriptor output; // read end of the child's standard output
    FileDescriptor errors; // read end of the child's standard error
};

// Starts the program with standard input inherited and standard output and error on new pipes. The child inherits
// no other descriptor, whoever opened it and however, and starts with an empty signal mask and every signal at its
// default action, so the caller's handlers and ignored signals do not carry over. Fails with errno, the failure of
// the program's own start (missing, not executable) included. The caller owns the child and must reap it.
std::expected<SpawnedProcess, int> spawn_with_pipes(SpawnRequest const& request);

}
