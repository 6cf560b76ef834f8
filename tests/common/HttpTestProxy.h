/*
 * Accepts connections on a loopback port and gives each its own thread, which reads one request
 * head, logs its first line and then refuses, tunnels or forwards it. Tunnels and forwarded
 * requests both end in relay(), which copies bytes until the server's side closes. A pipe serves
 * as the stop signal: the destructor writes one byte that nobody reads, so the pipe stays readable
 * for every thread that polls it. The mutex guards the log and the list of connection threads.
 */
#pragma once

// A small forwarding HTTP proxy on 127.0.0.1 for tests, standing where a company's proxy would: every host name
// it is asked for is taken to be this machine (so a name that resolves nowhere is reached only through it). It
// forwards requests in absolute form ("GET http://host:port/path") one per connection, and opens tunnels for
// CONNECT; or it answers everything with 407 as a proxy that wants credentials does. It logs each request line.

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovrek::testing {

class HttpTestProxy {
public:
    enum class Mode { Forward, AskForCredentials };

    explicit HttpTestProxy(Mode mode = Mode::Forward)
        : m_mode(mode)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; getsockname() reads it back for url().
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 64) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || ::pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("test proxy: cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        // Started last, since the loop uses the listener and the pipe. The socket already listens,
        // so clients can connect as soon as the constructor returns.
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~HttpTestProxy()
    {
        [[maybe_unused]] auto ignored = ::write(m_wake[1], "x", 1);
        // Joined first, so that no connection thread can be added after the swap below.
        m_acceptor.join();
        // The threads are joined without the mutex, because one may still need it to log its
        // request. The descriptors are closed last, when no thread polls them any more.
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

    HttpTestProxy(HttpTestProxy const&) = delete;
    HttpTestProxy& operator=(HttpTestProxy const&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // The request lines received, in order ("GET http://host:port/path HTTP/1.1", "CONNECT host:443 HTTP/1.1").
    std::vector<std::string> log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

private:
    void accept_loop()
    {
        for (;;) {
            pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            // Looked at before the listener, so a stop wins over a waiting client. After an
            // interrupted poll both revents are still 0 and the loop goes round again.
            if (fds[1].revents & POLLIN)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Finished threads stay in the list as well, and are joined only by the destructor.
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    // Waits for the socket to be readable; false once the proxy stops.
    bool readable(int socket) const
    {
        pollfd fds[2] = { { socket, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        while (::poll(fds, 2, -1) < 0)
            if (errno != EINTR)
                return false;
        // A hang-up or error on the socket also gives true; the caller's read() then reports it.
        return !(fds[1].revents & POLLIN);
    }

    static bool send_all(int socket, std::string_view bytes)
    {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end
            // the test process. After a short send the loop goes on with the remainder.
            ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    static int connect_local(std::string const& host_port)
    {
        // The host is dropped and only the port counts: "shop.test:8081" connects to port 8081 on
        // this machine, and "shop.test" to port 80. The caller closes the descriptor returned; -1
        // means no connection.
        auto colon = host_port.rfind(':');
        int port = colon == std::string::npos ? 80 : std::atoi(host_port.c_str() + colon + 1);
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return upstream;
        if (upstream >= 0)
            ::close(upstream);
        return -1;
    }

    // Copies both ways until the server's side ends.
    void relay(int client, int upstream) const
    {
        char buffer[16384];
        bool client_open = true;
        for (;;) {
            // poll() skips a negative descriptor. Once the client has ended its side, its socket
            // would stay readable for good and make this loop spin.
            pollfd fds[3] = { { upstream, POLLIN, 0 }, { client_open ? client : -1, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[2].revents & POLLIN)
                return;
            // Any event counts, not only POLLIN, so a hang-up leads to read(), which hands over
            // what is left before it returns 0.
            if (fds[0].revents) {
                ssize_t got = ::read(upstream, buffer, sizeof buffer);
                if (got <= 0 || !send_all(client, { buffer, static_cast<std::size_t>(got) }))
                    return;
            }
            if (client_open && fds[1].revents) {
                ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) {
                    // Only the sending half is closed below: the server sees the end of the
                    // client's data and can still answer.
                    client_open = false;
                    ::shutdown(upstream, SHUT_WR);
                } else if (!send_all(upstream, { buffer, static_cast<std::size_t>(got) })) {
                    return;
                }
            }
        }
    }

    void serve(int client)
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!readable(client))
                return;
            ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        // The 4 keeps the blank line in head. Bytes after it already belong to the body or the
        // tunnel, and are kept in rest to be sent on.
        auto head_end = head.find("\r\n\r\n") + 4;
        std::string rest = head.substr(head_end);
        head.resize(head_end);
        std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(m_mutex);
            m_log.push_back(line);
        }
        // The request is logged by now, and any credentials it carries are not looked at: in this
        // mode each request gets 407.
        if (m_mode == Mode::AskForCredentials) {
            send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"tests\"\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        auto method_end = line.find(' ');
        auto target_end = line.rfind(' ');
        if (method_end == std::string::npos || target_end <= method_end)
            return;
        std::string method = line.substr(0, method_end);
        std::string target = line.substr(method_end + 1, target_end - method_end - 1);
        if (method == "CONNECT") {
            int upstream = connect_local(target);
            if (upstream < 0) {
                send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, rest))
                relay(client, upstream);
            ::close(upstream);
            return;
        }
        auto authority_start = target.find("://");
        if (authority_start == std::string::npos)
            return;
        authority_start += 3;
        auto path_start = target.find('/', authority_start);
        std::string authority = target.substr(authority_start, path_start - authority_start);
        std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
        int upstream = connect_local(authority);
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // One request per connection: the server closes it after its answer, and so the client's next request
        // comes on a connection of its own.
        std::string forwarded = method + " " + path + line.substr(target_end) + "\r\n";
        // The head ends with two line breaks, so after the last header the position is size - 2
        // and the loop stops short of the blank line.
        for (std::size_t at = head.find("\r\n") + 2; at + 2 < head.size();) {
            auto end = head.find("\r\n", at);
            std::string header = head.substr(at, end - at);
            at = end + 2;
            std::string name = header.substr(0, header.find(':'));
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // These headers concern only the link between client and proxy. Names are compared in
            // lower case, but a header that stays is passed on as the client wrote it.
            if (name != "connection" && name != "proxy-connection" && name != "proxy-authorization" && name != "keep-alive")
                forwarded += header + "\r\n";
        }
        // A request body may have been read in part with the head; that part goes out here, and
        // relay() copies what follows.
        forwarded += "Connection: close\r\n\r\n" + rest;
        if (send_all(upstream, forwarded))
            relay(client, upstream);
        ::close(upstream);
    }

    Mode m_mode;
    int m_listener = -1;
    int m_wake[2] = { -1, -1 };
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::vector<std::thread> m_connections;
};

}
