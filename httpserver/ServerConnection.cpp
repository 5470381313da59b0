#include "httpserver/ServerConnection.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace ondabar::http {

namespace {

constexpr uint64_t kNsPerMs = 1000000;

// Turns a deadline into poll's timeout: 0 means none and gives -1, and 1.5 ms left gives 2. A wait
// is capped at 60000 ms, so callers must check the clock again when poll returns 0.
int pollTimeoutMs(uint64_t deadlineNs) {
    if (deadlineNs == 0) {
        return -1;
    }
    const uint64_t now = monotonicNs();
    if (now >= deadlineNs) {
        return 0;
    }
    // Rounded up, so that a wait never ends a little before its deadline and spins.
    return static_cast<int>(std::min<uint64_t>((deadlineNs - now + kNsPerMs - 1) / kNsPerMs, 60000));
}

} // namespace

ServerConnection::ServerConnection(std::unique_ptr<Transport> transport, int stopFd)
    : transport_(std::move(transport))
    , stopFd_(stopFd) {}

// Polls with no timeout and never reads the descriptor, so it stays readable for the other waits.
bool ServerConnection::isStopping() const {
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

ServerConnection::Io ServerConnection::waitFor(short events, uint64_t deadlineNs) {
    for (;;) {
        pollfd fds[2] = {{transport_->fd(), events, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, pollTimeoutMs(deadlineNs));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Io::kClosed;
        }
        // Looked at before the socket, so a stop wins even when the socket is ready too.
        if (fds[1].revents != 0) {
            return Io::kStopped;
        }
        if (ready == 0) {
            if (deadlineNs != 0 && monotonicNs() >= deadlineNs) {
                return Io::kTimedOut;
            }
            continue;
        }
        // Errors and hang-ups are reported by the read or write that follows.
        return Io::kOk;
    }
}

ServerConnection::Io ServerConnection::waitForTransport(Transport::Io want, uint64_t deadlineNs) {
    switch (want) {
    case Transport::Io::kWantRead:
        return waitFor(POLLIN, deadlineNs);
    case Transport::Io::kWantWrite:
        return waitFor(POLLOUT, deadlineNs);
    case Transport::Io::kOk:
        return Io::kOk;
    case Transport::Io::kClosed:
        break;
    }
    return Io::kClosed;
}

ServerConnection::Io ServerConnection::sendAll(std::string_view bytes, int idleTimeoutMs) {
    while (!bytes.empty()) {
        // Asked before every send, because a peer that keeps taking bytes would never lead to
        // waitFor, which also watches for the stop.
        if (isStopping()) {
            return Io::kStopped;
        }
        size_t sent = 0;
        const Transport::Io io = transport_->send(bytes.data(), bytes.size(), sent);
        if (io == Transport::Io::kOk) {
            bytes.remove_prefix(sent);
            continue;
        }
        // Computed anew whenever the transport cannot go on, so the limit counts from the last
        // stall, not from the start of the whole answer.
        const uint64_t deadline = idleTimeoutMs < 0 ? 0 : monotonicNs() + uint64_t(idleTimeoutMs) * kNsPerMs;
        if (const Io waited = waitForTransport(io, deadline); waited != Io::kOk) {
            return waited;
        }
    }
    return Io::kOk;
}

bool ServerConnection::sleepUntil(uint64_t deadlineNs) {
    for (;;) {
        pollfd p{stopFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, pollTimeoutMs(deadlineNs));
        if (ready > 0) {
            return false;
        }
        if (ready == 0 && monotonicNs() >= deadlineNs) {
            return true;
        }
    }
}

bool ServerConnection::waitWhileConnected(int64_t delayMs) {
    const uint64_t deadline = monotonicNs() + static_cast<uint64_t>(std::max<int64_t>(delayMs, 0)) * kNsPerMs;
    for (;;) {
        if (monotonicNs() >= deadline) {
            return true;
        }
        // POLLRDHUP reports the peer's FIN even while unread bytes are queued before it, so a peer
        // that closed only its sending side also counts as gone.
        pollfd fds[2] = {{transport_->fd(), POLLIN | POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, pollTimeoutMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (fds[1].revents & POLLIN)) {
            return false;
        }
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
            return false;
        }
        if (fds[0].revents & POLLIN) {
            // A client may send more bytes; read them away, and end on end of input.
            char scratch[512];
            size_t got = 0;
            // Unread bytes would make every poll return at once and turn the wait into a busy
            // loop.
            if (transport_->receive(scratch, sizeof scratch, got) == Transport::Io::kClosed) {
                return false;
            }
        }
    }
}

void ServerConnection::closeGracefully(int drainMs) {
    if (!transport_ || transport_->fd() < 0) {
        return;
    }
    transport_->closeNotify();
    transport_->shutdownWrite();
    const uint64_t deadline = monotonicNs() + uint64_t(std::max(drainMs, 0)) * kNsPerMs;
    char scratch[4096];
    while (waitFor(POLLIN, deadline) == Io::kOk) {
        size_t got = 0;
        const Transport::Io io = transport_->receive(scratch, sizeof scratch, got);
        if (io == Transport::Io::kClosed || monotonicNs() >= deadline) {
            break;
        }
    }
    transport_->close();
}

void ServerConnection::reset() {
    if (transport_) {
        transport_->close(true);
    }
}

} // namespace ondabar::http
