#pragma once

// Entry names of a release archive as the install reads them.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::framework {

// Splits an entry name into its components, leaving out empty and "." ones. Fails with a short reason on absolute
// names and "..".
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view name);

// The first `count` components joined with "/".
std::string join_components(std::vector<std::string> const& components, std::size_t count);

}
