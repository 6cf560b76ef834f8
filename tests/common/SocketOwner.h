#pragma once

// Which process holds the other end of a loopback TCP connection: for a test server that tells its clients apart.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace tovrek::testing {

// One look at the kernel's tables for the process (other than this one) that holds the peer end of the socket.
inline std::optional<pid_t> peer_process_once(int socket)
{
    sockaddr_in peer {};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    // /proc/net/tcp: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode", addresses as hex.
    char local[32];
    std::snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line, inode;
    while (inode.empty() && std::getline(table, line)) {
        char address[64], field[64];
        unsigned long long node = 0;
        if (std::sscanf(line.c_str(), " %*s %63s %*s %*s %*s %*s %*s %63s %*s %llu", address, field, &node) == 3
            && address == std::string(local))
            inode = "socket:[" + std::to_string(node) + "]";
    }
    if (inode.empty())
        return std::nullopt;
    std::error_code error;
    for (auto const& process : std::filesystem::directory_iterator("/proc", error)) {
        auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid())
            continue;
        std::error_code unreadable;
        for (auto const& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(fd.path(), gone).string() == inode)
                return std::stoi(name);
        }
    }
    return std::nullopt;
}

// The process (other than this one) with a descriptor on the peer end of the accepted socket; none when it cannot
// be found, or has already closed it. The kernel writes its socket table a page at a time, and a reading can miss an
// entry that moves meanwhile: a few looks, close together.
inline std::optional<pid_t> peer_process(int socket)
{
    for (int look = 0; look < 5; ++look) {
        if (auto found = peer_process_once(socket))
            return found;
        ::usleep(2000);
    }
    return std::nullopt;
}

}
