#include "httpserver/Transport.h"

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ondabar::http {

Transport::Transport(int fd)
    : fd_(fd) {}

Transport::~Transport() {
    close();
}

Transport::Io Transport::receive(char* buffer, size_t capacity, size_t& received) {
    received = 0;
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        if (got > 0) {
            received = static_cast<size_t>(got);
            return Io::kOk;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Io::kWantRead;
        }
        // Reached on end of input (0 bytes) as well as on a real error; callers see no difference.
        return Io::kClosed;
    }
}

Transport::Io Transport::send(const char* bytes, size_t count, size_t& sent) {
    sent = 0;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. Fewer
        // than `count` bytes may be taken.
        const ssize_t put = ::send(fd_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put >= 0) {
            sent = static_cast<size_t>(put);
            return Io::kOk;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Io::kWantWrite;
        }
        return Io::kClosed;
    }
}

Transport::Io Transport::sendFile(int fileFd, int64_t& offset, size_t count, size_t& sent) {
    sent = 0;
    for (;;) {
        off_t position = offset;
        const ssize_t put = ::sendfile(fd_, fileFd, &position, count);
        if (put >= 0) {
            sent = static_cast<size_t>(put);
            offset = position;
            return Io::kOk;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Io::kWantWrite;
        }
        return Io::kClosed;
    }
}

void Transport::shutdownWrite() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

void Transport::close(bool reset) {
    if (fd_ < 0) {
        return;
    }
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send an RST.
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(fd_);
    fd_ = -1;
}

} // namespace ondabar::http
