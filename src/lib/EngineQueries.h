#pragma once

// Questions put to the engine over GET /api/version. They never fail: any problem reads as "no".

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/HttpClient.h"

namespace tovrek {

// No engine answer is near this long; a longer one is no answer.
inline constexpr std::size_t max_engine_answer = 64 * 1024;

// GET /api/version on the engine's loopback port, straight (no proxy), with the given overall time-out. A redirect is
// not followed: the answer must come from that port itself. The body is read up to max_engine_answer.
HttpRequest engine_query(std::uint16_t port, std::chrono::milliseconds timeout);

// What the engine is doing, from one answer: a quit or a restart is judged on one moment's state, and asking once
// keeps the quit as quick as the engine.
struct EngineJobs {
    bool image = false;     // jobs.processingImage is an integer above 0
    bool follow_on = false; // jobs.followOn is an integer above 0
};

// One request, 2 s at most.
EngineJobs engine_jobs(std::uint16_t port);

// Whether jobs.followOn is an integer above 0. One request, 2 s at most.
bool follow_on_running(std::uint16_t port);

}
