#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for tests that need exact control over the bytes of an answer: each
// connection's request head is read, then the handler's bytes are sent as they are and the connection is closed,
// or left open and silent when the handler asks it to stall.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovrek::testing {

class LoopbackServer {
public:
    struct Answer {
        std::string bytes;  // sent as they are
        bool stall = false; // keep the connection open, silent, after the bytes
    };
    using Handler = std::function<Answer(std::string const& request_line)>;

    explicit LoopbackServer(Handler handler)
        : m_handler(std::move(handler))
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("could not listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~LoopbackServer()
    {
        m_stopping = true;
        m_thread.join();
        close(m_listener);
        for (int fd : m_stalled)
            close(fd);
    }

    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    std::vector<std::string> request_lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_request_lines;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            pollfd ready { m_listener, POLLIN, 0 };
            if (poll(&ready, 1, 20) <= 0)
                continue;
            int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t count = read(connection, buffer, sizeof buffer);
                if (count <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(count));
            }
            std::string request_line = head.substr(0, head.find("\r\n"));
            {
                std::lock_guard lock(m_mutex);
                m_request_lines.push_back(request_line);
            }
            Answer answer = m_handler(request_line);
            std::size_t sent = 0;
            while (sent < answer.bytes.size()) {
                ssize_t count = send(connection, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
                if (count <= 0)
                    break;
                sent += static_cast<std::size_t>(count);
            }
            if (answer.stall)
                m_stalled.push_back(connection);
            else
                close(connection);
        }
    }

    Handler m_handler;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::vector<int> m_stalled; // only the serving thread touches it until the join
    mutable std::mutex m_mutex;
    std::vector<std::string> m_request_lines;
    std::thread m_thread;
};

}
