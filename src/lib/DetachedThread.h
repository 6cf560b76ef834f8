#pragma once

#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace tovrek {

// Starts `body` on a thread of its own (default stack size) and detaches it at once. Fails with the system's text
// when no thread can be created; `body` has then not run and never will.
inline std::expected<void, std::string> start_detached(std::function<void()> body)
{
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (std::system_error const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}
