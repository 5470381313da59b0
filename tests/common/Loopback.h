#pragma once

// Loopback ports for tests that start servers: a port that is free, whether a port answers, and
// a URL on which nothing listens.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ondabar::testing {

// A port on 127.0.0.1 that was free a moment ago (bound with port 0, then released); 0 when no
// socket could be bound.
inline uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// True when something accepts a TCP connection on 127.0.0.1:port.
inline bool loopbackPortAnswers(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// An http URL on 127.0.0.1 on which nothing listens (a port free a moment ago): connecting to it
// is refused.
inline std::string refusedUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + path;
}

} // namespace ondabar::testing
