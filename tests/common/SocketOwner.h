#pragma once

// Which process holds the other end of a loopback TCP connection: for a test server that tells its clients apart.

#include <cstring>
#include <filesystem>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace tovrek::testing {

// The inode of the client's end of an accepted loopback connection, asked of the kernel for exactly that connection
// (a socket diagnostics request by its addresses): a reading of the whole socket table can miss an entry that
// moves while it is read.
inline std::optional<unsigned> peer_socket_inode(int socket)
{
    sockaddr_in peer {}, local {};
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || peer.sin_family != AF_INET
        || ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
        return std::nullopt;
    int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.sin_port; // the client's end: from its port to ours
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned> inode;
    alignas(nlmsghdr) char answer[8192];
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof message) {
        auto got = ::recv(diag, answer, sizeof answer, 0);
        auto const* reply = reinterpret_cast<nlmsghdr const*>(answer);
        if (got > 0 && NLMSG_OK(reply, static_cast<unsigned>(got)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            inode = static_cast<inet_diag_msg const*>(NLMSG_DATA(reply))->idiag_inode;
    }
    ::close(diag);
    return inode;
}

// The process (other than this one) with a descriptor on the peer end of the accepted socket; none when it cannot
// be found, or has already closed it.
inline std::optional<pid_t> peer_process(int socket)
{
    auto node = peer_socket_inode(socket);
    if (!node)
        return std::nullopt;
    auto const inode = "socket:[" + std::to_string(*node) + "]";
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

}
