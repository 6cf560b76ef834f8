#pragma once

#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "support/ThreadName.h"

namespace tovrek {

// Starts `body` on a thread of its own (default stack size), named `name`, and detaches it at once. Fails with the
// system's text when no thread can be created; `body` has then not run and never will.
inline std::expected<void, std::string> start_detached(std::string name, std::function<void()> body)
{
    try {
        std::thread([name = std::move(name), body = std::move(body)] {
            name_this_thread(name);
            body();
        }).detach();
        return {};
    } catch (std::system_error const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}
