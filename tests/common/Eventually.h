#pragma once

#include <chrono>
#include <thread>

namespace tovrek::testing {

// Waits (bounded) for the predicate to hold, polling every 50 ms; whether it held.
template<typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}
