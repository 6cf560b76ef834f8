/*
 * Compares two folders by resolving each path through the file system and splitting the results
 * into components. A path that cannot be resolved takes part as given, so a relative one then
 * never equals an absolute one.
 */
#include "leftover/FolderMatch.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::leftover {

namespace {

std::string resolved(std::filesystem::path const& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path.string();
}

// Whether the path is absolute, then its non-empty components.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path)
{
    // "/a//b/" gives true with "a" and "b", while "a/b" gives false with the same parts. The parts
    // are views into the caller's text, which must outlive them.
    std::pair<bool, std::vector<std::string_view>> result { path.starts_with('/'), {} };
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty())
            result.second.push_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return result;
}

}

bool same_folder(std::filesystem::path const& a, std::filesystem::path const& b)
{
    auto first = resolved(a);
    auto second = resolved(b);
    return components(first) == components(second);
}

}
