#pragma once

// A crowd of slow clients on loopback, for tests and the load bench: `count` connections that
// each send the start of a request head and then one byte now and then, never finishing it; a
// connection the server closes is opened again at once. One thread drives them all with poll.
// Stops (and closes every connection) on stop() or destruction.
//
//   SlowClientFlood flood(port, 1000);
//   flood.start();
//   ... ordinary requests ...
//   flood.stop();   // flood.reconnects() tells how often the server closed one

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar::testing {

// Raises the soft limit on open descriptors to the hard one; answers the limit now in force.
inline uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// A TCP connection to 127.0.0.1:port begun (non-blocking: it may still be on its way) or made;
// -1 when it failed at once. `receiveBufferBytes` > 0 sets a small receive buffer first.
inline int connectLoopback(uint16_t port, bool isNonBlocking, int receiveBufferBytes = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (isNonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    if (receiveBufferBytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

class SlowClientFlood {
public:
    SlowClientFlood(uint16_t port, size_t count,
                    std::chrono::milliseconds byteInterval = std::chrono::milliseconds(500))
        : port_(port)
        , count_(count)
        , byteInterval_(byteInterval) {}
    ~SlowClientFlood() { stop(); }
    SlowClientFlood(const SlowClientFlood&) = delete;
    SlowClientFlood& operator=(const SlowClientFlood&) = delete;

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        isStopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Connections open right now, and how many the server has closed so far.
    size_t open() const { return open_.load(); }
    uint64_t reconnects() const { return reconnects_.load(); }

private:
    void run() {
        static const std::string kHead =
            "GET /j/app/radio/people?app_name=radio_android&channel=1&type=n&version=";
        struct Slow {
            int fd = -1;
            size_t sent = 0; // bytes of the head sent so far
        };
        std::vector<Slow> clients(count_);
        std::vector<pollfd> fds(count_);
        auto nextByte = std::chrono::steady_clock::now();
        while (!isStopping_) {
            size_t openNow = 0;
            for (size_t i = 0; i < count_; ++i) {
                if (clients[i].fd < 0) {
                    clients[i].fd = connectLoopback(port_, true);
                    clients[i].sent = 0;
                }
                openNow += clients[i].fd >= 0;
                fds[i] = {clients[i].fd, POLLIN, 0};
            }
            open_ = openNow;
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextByte) {
                // One more byte each, never the end of the head: the line never ends.
                for (Slow& client : clients) {
                    if (client.fd >= 0) {
                        const char byte = kHead[client.sent % kHead.size()];
                        if (send(client.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                            ++client.sent;
                        }
                    }
                }
                nextByte = now + byteInterval_;
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            for (size_t i = 0; i < count_; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char scratch[1024];
                const ssize_t got = recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    close(clients[i].fd); // answered (408) or closed: come back at once
                    clients[i].fd = -1;
                    ++reconnects_;
                }
            }
        }
        for (Slow& client : clients) {
            if (client.fd >= 0) {
                close(client.fd);
            }
        }
        open_ = 0;
    }

    const uint16_t port_;
    const size_t count_;
    const std::chrono::milliseconds byteInterval_;
    std::atomic<bool> isStopping_{false};
    std::atomic<size_t> open_{0};
    std::atomic<uint64_t> reconnects_{0};
    std::thread thread_;
};

} // namespace ondabar::testing
