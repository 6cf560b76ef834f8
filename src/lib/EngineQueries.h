#pragma once

// Questions put to the engine over GET /api/version. They never fail: any problem reads as "no".

#include <cstdint>

namespace tovrek {

// Whether jobs.followOn is an integer above 0. One request, 2 s at most.
bool follow_on_running(std::uint16_t port);

// Whether jobs.processingImage is an integer above 0. One request, 2 s at most.
bool image_job_running(std::uint16_t port);

}
