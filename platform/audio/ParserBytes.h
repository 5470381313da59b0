#pragma once

// Small byte-order readers and checks shared by the container parsers. Every reader takes a
// pointer the caller has already checked to hold enough bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ondabar::audio {

inline uint16_t readBE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t readBE24(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t readBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t readBE64(const uint8_t* p) {
    return (static_cast<uint64_t>(readBE32(p)) << 32) | readBE32(p + 4);
}
inline uint16_t readLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t readLE32(const uint8_t* p) {
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline double readBEDouble(const uint8_t* p) {
    const uint64_t bits = readBE64(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
inline bool hasTag(const uint8_t* p, const char (&tag)[5]) {
    return std::memcmp(p, tag, 4) == 0;
}

// Limits on what a header may declare; beyond them the format is refused rather than trusted.
inline constexpr uint32_t kMaxChannels = 64;
inline constexpr double kMaxSampleRate = 768000.0;

// The size of an ID3v2 tag starting at p (10 bytes available), header and footer included, or 0
// when p holds no valid tag header.
inline uint64_t id3v2TagSize(const uint8_t* p) {
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF)
        return 0;
    uint32_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (p[i] & 0x80)
            return 0;
        size = (size << 7) | p[i];
    }
    const bool hasFooter = (p[5] & 0x10) != 0;
    return 10u + size + (hasFooter ? 10u : 0u);
}

} // namespace ondabar::audio
