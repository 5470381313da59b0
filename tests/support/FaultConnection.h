#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace ondabar::test::detail {

// One accepted, non-blocking socket of the fault server, owned, optionally wrapped in TLS. Every
// wait also watches the server's stop descriptor (an eventfd that becomes readable once, at stop,
// and stays so), so no wait outlives stop(). Used by one connection thread only.
class FaultConnection {
public:
    enum class Io { kOk, kClosed, kStopped, kTimedOut, kFailed };

    // Takes ownership of `fd`. With `tls` non-null the connection speaks TLS once handshake()
    // has succeeded.
    FaultConnection(int fd, int stopFd, SSL_CTX* tls);
    ~FaultConnection();
    FaultConnection(const FaultConnection&) = delete;
    FaultConnection& operator=(const FaultConnection&) = delete;

    // Runs the TLS handshake (nothing to do for plain HTTP). `deadlineNs` is on monotonicNs().
    Io handshake(uint64_t deadlineNs);
    // Appends what arrives next to `into`, waiting until `deadlineNs` at most.
    Io readSome(std::string& into, uint64_t deadlineNs);
    // Writes every byte, waiting for the socket as long as the peer is there and the server runs.
    Io sendAll(std::string_view bytes);
    // Sleeps until `deadlineNs`; false when stop() cut the sleep short.
    bool sleepUntil(uint64_t deadlineNs);
    bool isStopping() const;

    // Ends the connection so that everything written reaches the peer: TLS close_notify, FIN,
    // then a short drain of whatever the peer still sends (closing with unread input would reset).
    void closeGracefully();
    // Ends the connection abortively (RST).
    void reset();

private:
    Io waitFor(short events, uint64_t deadlineNs);
    Io tlsRetry(int result, uint64_t deadlineNs);

    int fd;              // -1 once closed
    int stopFd;          // not owned
    SSL* ssl = nullptr;  // owned; null for plain HTTP (or when TLS set-up failed)
    bool hadTls = false; // TLS was asked for
};

} // namespace ondabar::test::detail
