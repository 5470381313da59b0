#pragma once

// AES-128-CBC decryption of an HLS segment (EXT-X-KEY METHOD=AES-128), as its bytes arrive:
// each segment is encrypted whole with PKCS#7 padding, so the last block is held back until the
// end, where the padding is checked and removed. On OpenSSL's libcrypto, opened when the first
// decryptor is made (CryptoLibrary.h); where it cannot be loaded, every update fails.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace ondabar::hls {

class HlsDecryptor {
public:
    using Block = std::array<uint8_t, 16>;

    HlsDecryptor(const Block& key, const Block& iv);
    ~HlsDecryptor();
    HlsDecryptor(const HlsDecryptor&) = delete;
    HlsDecryptor& operator=(const HlsDecryptor&) = delete;

    // Appends the plain bytes that `size` more cipher bytes release; false on a failure.
    bool update(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
    // The last block, without its padding; false when the padding is wrong (a wrong key, or a
    // segment that is not what the playlist says).
    bool finish(std::vector<uint8_t>& out);

    // The IV of a segment without an IV attribute: its media sequence number, big-endian.
    static Block ivFromSequence(int64_t sequence);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace ondabar::hls
