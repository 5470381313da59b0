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
//
// With nonReaders(target), each connection instead sends a whole GET of `target` and then never
// reads a byte of the answer (through a small receive buffer): a download that stalls at once.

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
    // A flood of downloads of `target` that never read (call before start()).
    SlowClientFlood& nonReaders(std::string target) {
        nonReaderTarget_ = std::move(target);
        return *this;
    }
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
    // The shortest time from a connection's start to the server closing it, among those it
    // closed (-1 while it closed none).
    int64_t shortestLifeMs() const { return shortestLifeMs_.load(); }

private:
    void run() {
        static const std::string kHead =
            "GET /j/app/radio/people?app_name=radio_android&channel=1&type=n&version=";
        struct Slow {
            int fd = -1;
            size_t sent = 0; // bytes of the head sent so far
            std::chrono::steady_clock::time_point openedAt;
        };
        const bool isNonReader = !nonReaderTarget_.empty();
        const std::string request =
            "GET " + nonReaderTarget_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        std::vector<Slow> clients(count_);
        std::vector<pollfd> fds(count_);
        auto nextByte = std::chrono::steady_clock::now();
        while (!isStopping_) {
            size_t openNow = 0;
            for (size_t i = 0; i < count_; ++i) {
                if (clients[i].fd < 0) {
                    clients[i].fd = connectLoopback(port_, true, isNonReader ? 1024 : 0);
                    clients[i].sent = 0;
                    clients[i].openedAt = std::chrono::steady_clock::now();
                }
                openNow += clients[i].fd >= 0;
                // A non-reader learns of the server's close without reading what it sent.
                fds[i] = {clients[i].fd, static_cast<short>(isNonReader ? POLLRDHUP : POLLIN), 0};
                if (isNonReader && clients[i].fd >= 0 && clients[i].sent < request.size()) {
                    // The request goes out once the connection is made.
                    const ssize_t put = send(clients[i].fd, request.data() + clients[i].sent,
                                             request.size() - clients[i].sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                    clients[i].sent += put > 0 ? static_cast<size_t>(put) : 0;
                }
            }
            open_ = openNow;
            const auto now = std::chrono::steady_clock::now();
            if (!isNonReader && now >= nextByte) {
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
                bool isClosed = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
                if (!isNonReader) {
                    char scratch[1024];
                    const ssize_t got = recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    isClosed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
                }
                if (isClosed) {
                    close(clients[i].fd); // answered (408), cut or closed: come back at once
                    clients[i].fd = -1;
                    ++reconnects_;
                    const int64_t lifeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - clients[i].openedAt)
                                               .count();
                    if (shortestLifeMs_ < 0 || lifeMs < shortestLifeMs_) {
                        shortestLifeMs_ = lifeMs;
                    }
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
    std::string nonReaderTarget_; // set before start()
    std::atomic<bool> isStopping_{false};
    std::atomic<int64_t> shortestLifeMs_{-1};
    std::atomic<size_t> open_{0};
    std::atomic<uint64_t> reconnects_{0};
    std::thread thread_;
};

} // namespace ondabar::testing
