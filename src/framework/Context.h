#pragma once

// The built-in context: everything compiled into the application that the framework needs before it builds it.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "framework/Config.h"

namespace tovrek::framework {

struct Context {
    Config config;
    std::map<std::string, std::string, std::less<>> assets; // asset path ("index.html") to its bytes
    std::vector<std::uint8_t> window_icon;                  // 32 x 32 pixels, 8-bit RGBA, 4096 bytes
};

// Reads the embedded configuration, permission table, assets and icon. Fails with a sentence if any is malformed.
std::expected<Context, std::string> produce_context();

}
