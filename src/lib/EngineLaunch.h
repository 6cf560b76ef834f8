#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "framework/App.h"
#include "lib/EngineErrorTail.h"

namespace tovrek {

// Starts the engine inside the bundle on a free loopback port, with its output pumped into the log, and records
// it in the managed Sidecar. Returns the port, or a failure text for the user. Blocks only for the file checks, the
// port pick and the spawn, not for the engine's own start-up.
std::expected<std::uint16_t, std::string> start_sidecar(framework::App const& app);

enum class EngineStream { Output, Errors };

// Reads the descriptor to its end (or a read error) and logs each line as "engine: " + line under tovrek_lib, at
// info for Output and warning for Errors. Invalid UTF-8 is logged with U+FFFD in its place and reading goes on,
// so the engine never writes into a pipe without a reader. Closes the descriptor. The output pumps run this. With a
// tail, each line is also kept there and the tail is told when the stream ends.
void pump_engine_output(int fd, EngineStream stream, EngineErrorTail* tail = nullptr);

// Waits until every output pump started so far has logged its stream to the end, at most `limit`: an engine's last
// lines are still on their way to the log when it has exited. True when they all have.
bool wait_for_engine_output(std::chrono::milliseconds limit);

}
