/*
 * Carries bytes for one accepted connection, plain or TLS, such that a wait ends on data, a
 * deadline or a stop request. The owner calls handshake first, then readSome and sendAll, and ends
 * with closeGracefully or reset; the destructor closes whatever is still open. Blocking goes
 * through poll on the socket together with stopFd, so making stopFd readable interrupts it. A
 * result of kOk from the waiting helpers means that the caller should try its operation again.
 */
#include "tests/support/FaultConnection.h"

#include "platform/Clock.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ondabar::test::detail {
namespace {

constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kDrainNs = 500 * kNsPerMs;

// Deadlines are in monotonicNs time, and 0 means none, which poll expects as -1. With 1.2 ms left
// the answer is 2. Longer waits are capped at a minute and continued by the callers' loops.
int pollTimeoutMs(uint64_t deadlineNs) {
    if (deadlineNs == 0) {
        return -1;
    }
    const uint64_t now = monotonicNs();
    if (now >= deadlineNs) {
        return 0;
    }
    // Round up so that a wait never ends a little before its deadline and spins.
    return static_cast<int>(std::min<uint64_t>((deadlineNs - now + kNsPerMs - 1) / kNsPerMs, 60000));
}

} // namespace

// Takes ownership of fd but not of stopFd. Reads and writes are tried before any wait, so
// deadlines and stopping work only if fd is non-blocking.
FaultConnection::FaultConnection(int fd_, int stopFd_, SSL_CTX* tls)
    : fd(fd_)
    , stopFd(stopFd_) {
    if (tls != nullptr) {
        ssl = SSL_new(tls);
        if (ssl != nullptr) {
            SSL_set_fd(ssl, fd);
        }
    }
    // Remembers that TLS was asked for, so that handshake can tell a failed SSL_new from a plain
    // connection.
    hadTls = tls != nullptr;
}

FaultConnection::~FaultConnection() {
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

bool FaultConnection::isStopping() const {
    // The timeout of 0 makes this a mere look. Nothing is read from stopFd, so a stop request
    // stays visible to later checks.
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

FaultConnection::Io FaultConnection::waitFor(short events, uint64_t deadlineNs) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, pollTimeoutMs(deadlineNs));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Io::kFailed;
        }
        // Stop is tested first, so it wins even when the socket is ready too.
        if (fds[1].revents != 0) {
            return Io::kStopped;
        }
        if (n == 0) {
            if (deadlineNs != 0 && monotonicNs() >= deadlineNs) {
                return Io::kTimedOut;
            }
            // Poll ran out before the deadline, for instance at the one-minute cap, so the wait
            // goes on.
            continue;
        }
        // Errors and hang-ups are reported by the read or write that follows.
        return Io::kOk;
    }
}

// TLS may need to read in order to write, and the reverse, so OpenSSL decides which event to
// await. Errors other than these are reported as a closed connection.
FaultConnection::Io FaultConnection::tlsRetry(int result, uint64_t deadlineNs) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return waitFor(POLLIN, deadlineNs);
    case SSL_ERROR_WANT_WRITE:
        return waitFor(POLLOUT, deadlineNs);
    case SSL_ERROR_ZERO_RETURN:
        return Io::kClosed;
    default:
        // SSL_get_error also looks at the thread's error queue, so a leftover entry could distort
        // the next result.
        ERR_clear_error();
        return Io::kClosed;
    }
}

FaultConnection::Io FaultConnection::handshake(uint64_t deadlineNs) {
    if (!hadTls) {
        return Io::kOk;
    }
    if (ssl == nullptr) {
        return Io::kFailed;
    }
    for (;;) {
        const int r = SSL_accept(ssl);
        if (r == 1) {
            return Io::kOk;
        }
        if (const Io io = tlsRetry(r, deadlineNs); io != Io::kOk) {
            return io;
        }
    }
}

// Appends one chunk of at most 4096 bytes and returns; the caller loops if it needs more.
FaultConnection::Io FaultConnection::readSome(std::string& into, uint64_t deadlineNs) {
    char buffer[4096];
    for (;;) {
        // Checked on every round, since a peer that always has data ready would otherwise keep a
        // stop from being noticed.
        if (isStopping()) {
            return Io::kStopped;
        }
        if (ssl != nullptr) {
            const int r = SSL_read(ssl, buffer, sizeof buffer);
            if (r > 0) {
                into.append(buffer, static_cast<size_t>(r));
                return Io::kOk;
            }
            if (const Io io = tlsRetry(r, deadlineNs); io != Io::kOk) {
                return io;
            }
            continue;
        }
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r > 0) {
            into.append(buffer, static_cast<size_t>(r));
            return Io::kOk;
        }
        if (r == 0) {
            return Io::kClosed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Io::kClosed;
        }
        if (const Io io = waitFor(POLLIN, deadlineNs); io != Io::kOk) {
            return io;
        }
    }
}

// There is no deadline: a peer that stops reading holds this call until it reads again, closes or
// a stop arrives.
FaultConnection::Io FaultConnection::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        if (isStopping()) {
            return Io::kStopped;
        }
        if (ssl != nullptr) {
            // SSL_write takes an int, so larger data goes out in steps of at most 1 MiB. A retry
            // passes the same pointer and size, as OpenSSL expects, because bytes shrinks only
            // after a success.
            const int size = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
            const int r = SSL_write(ssl, bytes.data(), size);
            if (r > 0) {
                bytes.remove_prefix(static_cast<size_t>(r));
                continue;
            }
            if (const Io io = tlsRetry(r, 0); io != Io::kOk) {
                return io;
            }
            continue;
        }
        const ssize_t r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (r > 0) {
            bytes.remove_prefix(static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return Io::kClosed;
        }
        if (const Io io = waitFor(POLLOUT, 0); io != Io::kOk) {
            return io;
        }
    }
    return Io::kOk;
}

// Answers true once the deadline is reached and false when a stop cuts the sleep short.
bool FaultConnection::sleepUntil(uint64_t deadlineNs) {
    for (;;) {
        pollfd p{stopFd, POLLIN, 0};
        const int timeoutMs = pollTimeoutMs(deadlineNs);
        const int n = ::poll(&p, 1, timeoutMs);
        if (n > 0) {
            return false;
        }
        if (n == 0 && monotonicNs() >= deadlineNs) {
            return true;
        }
    }
}

void FaultConnection::closeGracefully() {
    if (fd < 0) {
        return;
    }
    if (ssl != nullptr) {
        SSL_shutdown(ssl); // sends close_notify; the peer's answer is not awaited
        ERR_clear_error();
    }
    ::shutdown(fd, SHUT_WR);
    // Closing with unread input can make the system send a reset, which may destroy data the peer
    // has not read yet. Input is therefore discarded until the peer closes, or for at most 500 ms.
    const uint64_t deadline = monotonicNs() + kDrainNs;
    char buffer[4096];
    while (waitFor(POLLIN, deadline) == Io::kOk) {
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
    }
    ::close(fd);
    // Keeps the destructor, or a second call, from closing a descriptor number that may be in use
    // again.
    fd = -1;
}

void FaultConnection::reset() {
    if (fd < 0) {
        return;
    }
    // Lingering switched on with a time of zero makes close drop unsent data and send a TCP reset
    // instead of the normal ending.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
    fd = -1;
}

} // namespace ondabar::test::detail
