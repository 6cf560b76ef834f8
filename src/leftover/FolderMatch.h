#pragma once

#include <filesystem>

namespace tovrek::leftover {

// Whether two paths name the same folder: each is resolved as realpath(3) does (links, "." and ".."), or used as
// given when that fails, and the results are compared component by component, so that repeated or trailing
// separators make no difference.
bool same_folder(std::filesystem::path const& a, std::filesystem::path const& b);

}
