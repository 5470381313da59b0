#pragma once

#include <memory>
#include <string>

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

} // namespace ondabar::test::detail
