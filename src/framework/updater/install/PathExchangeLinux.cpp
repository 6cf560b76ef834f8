#include "framework/updater/install/PathExchange.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

namespace tovrek::framework {

// FIXME: macOS has renamex_np(RENAME_SWAP) for the same step; add PathExchangeMacOS.cpp with the AppKit back end.
std::expected<void, std::string> exchange_paths(std::filesystem::path const& a, std::filesystem::path const& b)
{
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected(std::system_category().message(errno));
    return {};
}

}
