#pragma once

#include "httpserver/Transport.h"

#include <cstdint>
#include <memory>
#include <string_view>

// The answering side of one connection, on the thread that answers it: blocking writes and waits
// over a non-blocking transport. Every wait also watches the server's stop descriptor (readable
// once the server stops, and from then on), so no wait outlives the server's stop. Used by one
// thread only.

namespace ondabar::http {

class ServerConnection {
public:
    enum class Io { kOk, kClosed, kStopped, kTimedOut };

    ServerConnection(std::unique_ptr<Transport> transport, int stopFd);
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Writes every byte. With `idleTimeoutMs` >= 0 it gives up (kTimedOut) once the peer has
    // taken nothing for that long; otherwise it waits as long as the peer is there.
    Io sendAll(std::string_view bytes, int idleTimeoutMs = -1);
    // Sleeps until `deadlineNs` (on monotonicNs()); false when the server's stop cut it short.
    bool sleepUntil(uint64_t deadlineNs);
    // Sleeps up to `delayMs` while reading away whatever the peer sends; false early when the
    // peer closed its side or the server is stopping.
    bool waitWhileConnected(int64_t delayMs);
    bool isStopping() const;

    // Ends the connection so that everything written reaches the peer: the transport's goodbye,
    // FIN, then up to `drainMs` of reading away what the peer still sends (closing with unread
    // input would reset the connection and could cut off the answer's tail).
    void closeGracefully(int drainMs);
    // Ends the connection abortively (RST).
    void reset();
    // Gives the transport away (to the loop that sends the rest of an answer). The connection
    // holds nothing afterwards: only closeGracefully and reset may still be called (they do
    // nothing).
    std::unique_ptr<Transport> release() { return std::move(transport_); }
    bool isReleased() const { return !transport_; }

private:
    // Waits for `events` on the socket until `deadlineNs` (0: no deadline).
    Io waitFor(short events, uint64_t deadlineNs);
    Io waitForTransport(Transport::Io want, uint64_t deadlineNs);

    std::unique_ptr<Transport> transport_;
    int stopFd_; // not owned
};

} // namespace ondabar::http
