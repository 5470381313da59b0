#include "datasources/hls/HlsDecryptor.h"

#include "datasources/hls/CryptoLibrary.h"

#include <algorithm>
#include <climits>

namespace ondabar::hls {

struct HlsDecryptor::Context {
    // Null when libcrypto cannot be loaded (logged once by the loader): nothing decrypts then.
    const CryptoApi* api = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    bool ok = false;
    ~Context() {
        if (ctx)
            api->cipherContextFree(ctx);
    }
};

HlsDecryptor::HlsDecryptor(const Block& key, const Block& iv)
    : context_(std::make_unique<Context>()) {
    std::string error;
    Context& c = *context_;
    c.api = cryptoLibrary(error);
    if (!c.api)
        return;
    c.ctx = c.api->cipherContextNew();
    c.ok = c.ctx && c.api->decryptInit(c.ctx, c.api->aes128Cbc(), nullptr, key.data(), iv.data()) == 1;
}

HlsDecryptor::~HlsDecryptor() = default;

bool HlsDecryptor::update(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    while (context_->ok && size > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(chunk) + 16);
        int written = 0;
        if (context_->api->decryptUpdate(context_->ctx, out.data() + at, &written, data, chunk) != 1) {
            out.resize(at);
            context_->ok = false;
            break;
        }
        out.resize(at + static_cast<size_t>(written));
        data += chunk;
        size -= static_cast<size_t>(chunk);
    }
    return context_->ok;
}

bool HlsDecryptor::finish(std::vector<uint8_t>& out) {
    if (!context_->ok)
        return false;
    const size_t at = out.size();
    out.resize(at + 16);
    int written = 0;
    context_->ok = context_->api->decryptFinal(context_->ctx, out.data() + at, &written) == 1;
    out.resize(at + (context_->ok ? static_cast<size_t>(written) : 0));
    return context_->ok;
}

HlsDecryptor::Block HlsDecryptor::ivFromSequence(int64_t sequence) {
    Block iv{};
    auto value = static_cast<uint64_t>(sequence);
    for (int i = 15; i >= 8; --i) {
        iv[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return iv;
}

} // namespace ondabar::hls
