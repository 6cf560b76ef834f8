#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. Each route answers with a fixed status and body
// (from memory or from a file), or stalls: it takes the request and then sends nothing, or only part of the body,
// or drops the connection part way. It counts the body bytes it sent, and can answer byte ranges.
// Every connection runs on its own thread; the destructor wakes and joins them all.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SocketOwner.h"

namespace tovrek::testing {

class HttpTestServer {
public:
    struct Route {
        int status = 200;
        std::string reason = "OK";
        std::string body;
        std::filesystem::path body_file;       // when set, the body is this file's content, sent in pieces
        std::vector<std::string> headers;      // extra "Name: value" lines
        bool stall = false;                    // take the request, then send nothing at all
        std::optional<std::size_t> stall_after; // send the headers and this many body bytes, then nothing more
        std::optional<std::size_t> drop_after;  // send the headers and this many body bytes, then close the connection
        // Answer "Range: bytes=N-" with 206 and the rest of the body, unless an If-Range names another validator
        // than the route's ETag (or Last-Modified) header; a start past the end gets 416.
        bool ranges = false;
        std::size_t trickle_bytes = 0;          // when above 0, send the body in pieces of this size...
        std::chrono::milliseconds trickle_every { 0 }; // ...one piece every this long
    };

    struct Request {
        std::string method;
        std::string target; // path and query, as sent
        std::map<std::string, std::string> headers; // names in lower case
        std::optional<pid_t> client; // the process that sent it, when the server names its clients
    };

    // port 0 takes a free port; a fixed one is for a client whose address is compiled in (the end-to-end build).
    explicit HttpTestServer(std::uint16_t port = 0)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        // A fixed port is taken again by the next test while the last one's closed connections linger.
        int reuse = 1;
        if (port != 0 && m_listener >= 0)
            ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 64) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || ::pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("test server: cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    HttpTestServer(HttpTestServer const&) = delete;
    HttpTestServer& operator=(HttpTestServer const&) = delete;

    ~HttpTestServer()
    {
        m_stopping = true;
        [[maybe_unused]] auto ignored = ::write(m_wake[1], "x", 1);
        m_acceptor.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(m_mutex);
            connections.swap(m_connections);
        }
        for (auto& connection : connections)
            connection.join();
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view target) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(target); }

    // Routes match the request target exactly, then its path without the query. Anything else gets 404.
    void route(std::string target, Route route)
    {
        std::lock_guard lock(m_mutex);
        m_routes[std::move(target)] = std::make_shared<Route const>(std::move(route));
    }

    // From now on each request records the process that sent it (Request::client), looked up as it arrives.
    void name_clients() { m_name_clients = true; }

    // Body bytes sent on all connections so far.
    std::uint64_t body_bytes_sent() const { return m_body_bytes_sent; }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void accept_loop()
    {
        while (!m_stopping) {
            pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (m_stopping || (fds[1].revents & POLLIN))
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    // Waits until the socket is ready for the given events; false when the server stops first.
    bool wait_for(int socket, short events) const
    {
        while (!m_stopping) {
            pollfd fds[2] = { { socket, events, 0 }, { m_wake[0], POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[1].revents & POLLIN)
                return false;
            if (fds[0].revents)
                return true;
        }
        return false;
    }

    // Sleeps for the time given; true when the server stops meanwhile.
    bool stops_within(std::chrono::milliseconds time) const
    {
        pollfd wake { m_wake[0], POLLIN, 0 };
        return m_stopping || ::poll(&wake, 1, static_cast<int>(time.count())) > 0;
    }

    bool send_all(int socket, char const* data, std::size_t size) const
    {
        while (size > 0) {
            if (!wait_for(socket, POLLOUT))
                return false;
            ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    void serve(int socket)
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_for(socket, POLLIN))
                return;
            ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        Request request = parse(head);
        if (m_name_clients)
            request.client = peer_process(socket);
        std::shared_ptr<Route const> route;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            auto found = m_routes.find(request.target);
            if (found == m_routes.end())
                found = m_routes.find(request.target.substr(0, request.target.find('?')));
            if (found != m_routes.end())
                route = found->second;
        }
        if (!route) {
            auto not_found = std::make_shared<Route>();
            not_found->status = 404;
            not_found->reason = "Not Found";
            not_found->body = "no such route";
            route = not_found;
        }
        if (route->stall) {
            wait_for(m_wake[0], POLLIN); // until the server stops
            return;
        }

        std::uintmax_t length = route->body.size();
        int file = -1;
        if (!route->body_file.empty()) {
            file = ::open(route->body_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0)
                return;
            length = std::filesystem::file_size(route->body_file);
        }
        int status = route->status;
        std::string reason = route->reason;
        std::vector<std::string> headers = route->headers;
        std::uintmax_t offset = 0;
        if (auto start = requested_start(*route, request)) {
            if (*start >= length) {
                status = 416;
                reason = "Range Not Satisfiable";
                headers.push_back("Content-Range: bytes */" + std::to_string(length));
                offset = length;
            } else {
                status = 206;
                reason = "Partial Content";
                headers.push_back("Content-Range: bytes " + std::to_string(*start) + "-" + std::to_string(length - 1)
                    + "/" + std::to_string(length));
                offset = *start;
            }
        }
        std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        response += "Content-Length: " + std::to_string(length - offset) + "\r\nConnection: close\r\n";
        for (auto const& header : headers)
            response += header + "\r\n";
        response += "\r\n";
        bool ok = send_all(socket, response.data(), response.size());

        std::uintmax_t limit = length - offset;
        if (route->stall_after)
            limit = std::min<std::uintmax_t>(*route->stall_after, limit);
        if (route->drop_after)
            limit = std::min<std::uintmax_t>(*route->drop_after, limit);
        if (file >= 0) {
            std::vector<char> chunk(1 << 16);
            std::uintmax_t sent = 0;
            while (ok && sent < limit) {
                ssize_t got = ::pread(file, chunk.data(), std::min<std::uintmax_t>(chunk.size(), limit - sent),
                    static_cast<off_t>(offset + sent));
                if (got <= 0)
                    break;
                ok = send_body(socket, chunk.data(), static_cast<std::size_t>(got));
                sent += static_cast<std::uintmax_t>(got);
            }
            ::close(file);
        } else if (ok && route->trickle_bytes > 0) {
            for (std::size_t sent = 0; ok && sent < limit; sent += route->trickle_bytes) {
                ok = send_body(socket, route->body.data() + offset + sent,
                    std::min<std::size_t>(route->trickle_bytes, limit - sent));
                if (ok && stops_within(route->trickle_every))
                    return;
            }
        } else if (ok) {
            ok = send_body(socket, route->body.data() + offset, static_cast<std::size_t>(limit));
        }
        if (ok && route->stall_after)
            wait_for(m_wake[0], POLLIN);
        else if (ok && route->drop_after)
            ::shutdown(socket, SHUT_RDWR);
        else if (ok)
            ::shutdown(socket, SHUT_WR);
    }

    bool send_body(int socket, char const* data, std::size_t size)
    {
        bool ok = send_all(socket, data, size);
        if (ok)
            m_body_bytes_sent += size;
        return ok;
    }

    // The start of the range the request asks for, when the route answers ranges and the validator still matches.
    static std::optional<std::uintmax_t> requested_start(Route const& route, Request const& request)
    {
        auto range = request.headers.find("range");
        if (!route.ranges || range == request.headers.end() || !range->second.starts_with("bytes=")
            || !range->second.ends_with("-"))
            return std::nullopt;
        if (auto condition = request.headers.find("if-range"); condition != request.headers.end()) {
            bool matches = false;
            for (auto const& header : route.headers)
                for (std::string name : { "ETag: ", "Last-Modified: " })
                    if (header.starts_with(name) && header.substr(name.size()) == condition->second)
                        matches = true;
            if (!matches)
                return std::nullopt;
        }
        auto digits = range->second.substr(6, range->second.size() - 7);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(digits);
    }

    static Request parse(std::string const& head)
    {
        Request request;
        auto line_end = head.find("\r\n");
        std::string_view first(head.data(), line_end);
        auto space = first.find(' ');
        auto second_space = first.find(' ', space + 1);
        request.method = first.substr(0, space);
        request.target = first.substr(space + 1, second_space - space - 1);
        std::size_t at = line_end + 2;
        while (true) {
            auto end = head.find("\r\n", at);
            if (end == std::string::npos || end == at)
                break;
            std::string line = head.substr(at, end - at);
            at = end + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        return request;
    }

    int m_listener = -1;
    int m_wake[2] = { -1, -1 };
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::atomic<bool> m_name_clients { false };
    std::atomic<std::uint64_t> m_body_bytes_sent { 0 };
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Route const>> m_routes; // guarded by m_mutex
    std::vector<Request> m_requests;                                // guarded by m_mutex
    std::vector<std::thread> m_connections;                         // guarded by m_mutex
};

}
