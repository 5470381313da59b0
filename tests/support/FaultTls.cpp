#include "tests/support/FaultTls.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ondabar::test::detail {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Adds one v3 extension given in OpenSSL's configuration syntax.
bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject. The "hash" key identifier is computed from the
    // subject's public key, so the key must be set before extensions are added.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext() stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return added;
}

} // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const {
    SSL_CTX_free(ctx);
}

TlsIdentity makeSelfSignedTlsIdentity() {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!key || !cert) {
        return {};
    }
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting an hour in the past keeps the certificate valid for a client whose clock lags a
    // little.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Signing comes last, because the signature covers the names, dates, key and extensions set
    // before it.
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return {};
    }

    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
        return {};
    }
    char* pem = nullptr;
    // `pem` points into the BIO's own buffer, so the string returned below must be built while
    // `bio` is alive.
    const long pemLength = BIO_get_mem_data(bio.get(), &pem);

    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references to certificate and key; both local owners may release
    // theirs on return.
    if (!context || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        return {};
    }
    // Writes are retried with the rest of the same bytes after a short or blocked one.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return {std::move(context), std::string(pem, static_cast<size_t>(pemLength))};
}

TlsTransport::TlsTransport(int fd, SSL_CTX* context)
    : Transport(fd)
    , ssl(SSL_new(context)) {
    if (ssl != nullptr) {
        SSL_set_fd(ssl, fd);
    }
}

// SSL_free() does not close a descriptor that was set with SSL_set_fd().
TlsTransport::~TlsTransport() {
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
}

// Must directly follow the failed call on the same thread, since SSL_get_error() also consults the
// thread's error queue. The direction need not match the call: a read may want the socket
// writable.
TlsTransport::Io TlsTransport::retry(int result) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
        return Io::kWantWrite;
    default:
        // An error left in the queue could make a later SSL_get_error() on this thread report the
        // wrong cause.
        ERR_clear_error();
        return Io::kClosed;
    }
}

TlsTransport::Io TlsTransport::handshake() {
    // receive() and send() do not repeat this check, so they may be used only after a successful
    // handshake.
    if (ssl == nullptr) {
        return Io::kClosed;
    }
    const int result = SSL_accept(ssl);
    return result == 1 ? Io::kOk : retry(result);
}

TlsTransport::Io TlsTransport::receive(char* buffer, size_t capacity, size_t& received) {
    received = 0;
    const int result = SSL_read(ssl, buffer, static_cast<int>(capacity));
    if (result > 0) {
        received = static_cast<size_t>(result);
        return Io::kOk;
    }
    return retry(result);
}

TlsTransport::Io TlsTransport::send(const char* bytes, size_t count, size_t& sent) {
    sent = 0;
    // SSL_write() gives no positive result for zero bytes, which would look like a failure below.
    if (count == 0) {
        return Io::kOk;
    }
    // SSL_write() takes an int, so the count is capped at 2^30; the caller learns from `sent` how
    // much is left.
    const int result = SSL_write(ssl, bytes, static_cast<int>(std::min<size_t>(count, 1 << 30)));
    if (result > 0) {
        sent = static_cast<size_t>(result);
        return Io::kOk;
    }
    return retry(result);
}

TlsTransport::Io TlsTransport::sendFile(int, int64_t&, size_t, size_t& sent) {
    sent = 0;
    return Io::kClosed;
}

void TlsTransport::closeNotify() {
    // SSL_shutdown() is an error before the handshake has finished.
    if (ssl != nullptr && SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl); // sends close_notify; the peer's answer is not awaited
        ERR_clear_error();
    }
}

} // namespace ondabar::test::detail
