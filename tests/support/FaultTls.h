#pragma once

#include "httpserver/Transport.h"

#include <memory>
#include <string>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace ondabar::test::detail {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A server TLS context with a fresh self-signed certificate (P-256 key, valid for a day, names
// "localhost" and 127.0.0.1), made in memory each time; the certificate doubles as the CA a
// client trusts.
struct TlsIdentity {
    SslCtxPtr context;
    std::string certificatePem;
};

// Null context when OpenSSL fails at any step.
TlsIdentity makeSelfSignedTlsIdentity();

// A connection that speaks TLS over its socket once the handshake is done. Non-blocking like
// every transport; SSL_write can raise SIGPIPE, so the threads that use it block that signal.
class TlsTransport final : public http::Transport {
public:
    TlsTransport(int fd, SSL_CTX* context);
    ~TlsTransport() override;

    Io handshake() override;
    Io receive(char* buffer, size_t capacity, size_t& received) override;
    Io send(const char* bytes, size_t count, size_t& sent) override;
    // Files go out through send(); the fault server never hands one to its loop.
    Io sendFile(int fileFd, int64_t& offset, size_t count, size_t& sent) override;
    void closeNotify() override;

private:
    Io retry(int result);

    SSL* ssl; // owned; null when set-up failed
};

} // namespace ondabar::test::detail
