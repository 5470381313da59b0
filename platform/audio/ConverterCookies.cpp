/*
 * Turns the codec setup data that containers deliver in several wrappings into one decoder
 * configuration form per codec. With a cookie, decoderConfigFromCookie picks a helper by format
 * ID, and the helper strips or rebuilds the wrapping. Without one, aacConfigFromFormat builds an
 * AudioSpecificConfig from the stream description, and InBandHeaders::take gathers Vorbis, Opus
 * and FLAC headers from the packets themselves. The Vorbis case keeps state between calls, so its
 * packets must be passed in stream order. The cookie helpers keep nothing and return copies, so
 * the caller's bytes need not outlive the call.
 */
#include "platform/audio/ConverterCookies.h"

#include "platform/audio/ParserBytes.h"

#include <array>
#include <cstring>

namespace ondabar::audio {
namespace {

// Reads an MPEG-4 descriptor header (tag, then a length in up to four 7-bit groups) at `pos`.
// On success `pos` is the first payload byte and `length` the payload size, clamped to the data.
bool readDescriptor(std::span<const uint8_t> data, size_t& pos, uint8_t& tag, size_t& length) {
    if (pos >= data.size())
        return false;
    tag = data[pos++];
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= data.size())
            return false;
        const uint8_t b = data[pos++];
        // Each byte adds seven bits, most significant group first, and a clear top bit ends the
        // length: 0x81 0x05 gives 1 * 128 + 5 = 133.
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    // pos is at most data.size() here, so the subtraction cannot wrap. Callers rely on the clamp:
    // pos + length stays inside the data even when the cookie is cut short.
    if (length > data.size() - pos)
        length = data.size() - pos;
    return true;
}

// Finds the DecoderSpecificInfo (the AudioSpecificConfig) inside an ES_Descriptor.
std::optional<std::vector<uint8_t>> configFromEsDescriptor(std::span<const uint8_t> data) {
    size_t pos = 0;
    uint8_t tag = 0;
    size_t length = 0;
    // The length check runs after clamping, so the ES_ID (two bytes) and the flags byte are
    // certain to be present.
    if (!readDescriptor(data, pos, tag, length) || tag != 0x03 || length < 3)
        return std::nullopt;
    const size_t esEnd = pos + length;
    const uint8_t flags = data[pos + 2];
    pos += 3;
    if (flags & 0x80)
        pos += 2; // dependsOn_ES_ID
    // The optional fields come in this fixed order, and each flag moves pos for the next one. The
    // URL is a length byte followed by that many characters. The fixed skips may pass the end; the
    // loop condition and readDescriptor catch that.
    if (flags & 0x40) {
        if (pos >= esEnd)
            return std::nullopt;
        pos += 1 + data[pos]; // URL
    }
    if (flags & 0x20)
        pos += 2; // OCR_ES_Id
    while (pos < esEnd) {
        if (!readDescriptor(data, pos, tag, length))
            return std::nullopt;
        if (tag != 0x04) {
            pos += length;
            continue;
        }
        // DecoderConfigDescriptor: 13 fixed bytes, then its own sub-descriptors.
        const size_t dcEnd = pos + length;
        // dcEnd is taken before this because the inner loop reuses pos and length for the
        // sub-descriptors.
        pos += 13;
        while (pos < dcEnd) {
            if (!readDescriptor(data, pos, tag, length))
                return std::nullopt;
            if (tag == 0x05 && length > 0)
                return std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(pos),
                                            data.begin() + static_cast<ptrdiff_t>(pos + length));
            pos += length;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Tries the wrappings from the most specific to the least. A bare config can't be recognized by a
// signature, so it comes last and is accepted on its size alone, 2 to 64 bytes.
std::optional<std::vector<uint8_t>> aacConfig(std::span<const uint8_t> cookie) {
    if (cookie.size() >= 12 && std::memcmp(cookie.data() + 4, "esds", 4) == 0)
        return configFromEsDescriptor(cookie.subspan(12)); // a whole esds box
    if (cookie.size() >= 5 && readBE32(cookie.data()) == 0 && cookie[4] == 0x03)
        return configFromEsDescriptor(cookie.subspan(4)); // esds payload with version and flags
    // A bare config can't be meant here: the top five bits of 0x03 would give object type 0, which
    // names no codec.
    if (!cookie.empty() && cookie[0] == 0x03)
        return configFromEsDescriptor(cookie);
    if (cookie.size() < 2 || cookie.size() > 64)
        return std::nullopt;
    return std::vector<uint8_t>(cookie.begin(), cookie.end());
}

// Returns the 24-byte config in a newly built 36-byte "alac" box (size, type, zero version and
// flags), whichever form came in.
std::optional<std::vector<uint8_t>> alacConfig(std::span<const uint8_t> cookie) {
    constexpr size_t kConfigBytes = 24;
    constexpr size_t kBoxBytes = 36;
    auto box = [](std::span<const uint8_t> config) {
        std::vector<uint8_t> out = {0, 0, 0, kBoxBytes, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
        out.insert(out.end(), config.begin(), config.end());
        return out;
    };
    if (cookie.size() == kConfigBytes)
        return box(cookie);
    if (cookie.size() == kConfigBytes + 4)
        return box(cookie.subspan(4)); // box payload: version and flags, then the config
    // Searches at every byte offset, so an "alac" box nested in or preceded by other atoms is
    // found. The size limits pass over shorter or much larger boxes of the same name, such as an
    // outer one wrapping the config.
    for (size_t i = 0; i + kBoxBytes <= cookie.size(); ++i) {
        const uint32_t boxBytes = readBE32(cookie.data() + i);
        if (std::memcmp(cookie.data() + i + 4, "alac", 4) == 0 && boxBytes >= kBoxBytes && boxBytes <= 64)
            return box(cookie.subspan(i + 12, kConfigBytes));
    }
    return std::nullopt;
}

// Reduces the cookie to the 34-byte STREAMINFO body. It may follow the "fLaC" marker and a block
// header (8 bytes), or the block header alone (4 bytes, type 0 once the last-block bit is masked
// off). Other input counts as starting with the body, and bytes after it are dropped.
std::optional<std::vector<uint8_t>> flacConfig(std::span<const uint8_t> cookie) {
    constexpr size_t kStreamInfoBytes = 34;
    if (cookie.size() >= 8 + kStreamInfoBytes && std::memcmp(cookie.data(), "fLaC", 4) == 0)
        cookie = cookie.subspan(8, kStreamInfoBytes);
    else if (cookie.size() >= 4 + kStreamInfoBytes && (cookie[0] & 0x7F) == 0 &&
             cookie[3] == kStreamInfoBytes)
        cookie = cookie.subspan(4, kStreamInfoBytes);
    if (cookie.size() < kStreamInfoBytes)
        return std::nullopt;
    return std::vector<uint8_t>(cookie.begin(), cookie.begin() + kStreamInfoBytes);
}

// The three Vorbis headers in Xiph lacing; checks that the laced sizes fit.
std::optional<std::vector<uint8_t>> vorbisConfig(std::span<const uint8_t> cookie) {
    if (cookie.size() < 3 || cookie[0] != 2)
        return std::nullopt;
    size_t pos = 1;
    size_t total = 0;
    for (int packet = 0; packet < 2; ++packet) {
        size_t size = 0;
        // A size is a run of 255s plus one final byte below 255: 300 is stored as 255, 45, and 255
        // as 255, 0.
        while (pos < cookie.size() && cookie[pos] == 255) {
            size += 255;
            ++pos;
        }
        if (pos >= cookie.size())
            return std::nullopt;
        size += cookie[pos++];
        total += size;
    }
    if (total >= cookie.size() - pos)
        return std::nullopt; // no room left for the setup header
    return std::vector<uint8_t>(cookie.begin(), cookie.end());
}

std::optional<std::vector<uint8_t>> opusConfig(std::span<const uint8_t> cookie) {
    if (cookie.size() < 19 || std::memcmp(cookie.data(), "OpusHead", 8) != 0)
        return std::nullopt;
    return std::vector<uint8_t>(cookie.begin(), cookie.end());
}

} // namespace

// No value means the cookie was unusable for its codec; an empty vector means the format has no
// cookie handling here. Callers must keep the two apart.
std::optional<std::vector<uint8_t>> decoderConfigFromCookie(uint32_t formatId,
                                                            std::span<const uint8_t> cookie) {
    switch (formatId) {
    case kFormatMPEG4AAC:
    case kFormatMPEG4AAC_HE:
    case kFormatMPEG4AAC_HEv2:
        return aacConfig(cookie);
    case kFormatALAC:
        return alacConfig(cookie);
    case kFormatFLAC:
        return flacConfig(cookie);
    case kFormatVorbis:
        return vorbisConfig(cookie);
    case kFormatOpus:
        return opusConfig(cookie);
    default:
        return std::vector<uint8_t>{};
    }
}

std::vector<uint8_t> aacConfigFromFormat(const AudioStreamBasicDescription& format) {
    static constexpr std::array<uint32_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                        22050, 16000, 12000, 11025, 8000,  7350};
    uint32_t objectType = 2; // AAC LC
    double rate = format.mSampleRate > 0 ? format.mSampleRate : 44100.0;
    uint32_t channels = format.mChannelsPerFrame ? format.mChannelsPerFrame : 2;
    if (format.mFormatID == kFormatMPEG4AAC && format.mFormatFlags >= 1 && format.mFormatFlags <= 4)
        objectType = format.mFormatFlags; // the container's object type (main, LC, SSR, LTP)
    if (format.mFormatID != kFormatMPEG4AAC && (format.mFramesPerPacket == 2048 || rate > 24000)) {
        rate /= 2; // HE formats report the output rate; the core runs at half of it
        if (format.mFormatID == kFormatMPEG4AAC_HEv2)
            channels = 1; // parametric stereo carries a mono core
    }
    const auto rateHz = static_cast<uint32_t>(rate);
    // Index 15 is the escape value: the rate isn't in the table and follows as an explicit 24-bit
    // number.
    uint32_t index = 15;
    for (uint32_t i = 0; i < kRates.size(); ++i) {
        if (kRates[i] == rateHz)
            index = i;
    }
    // The channel field holds a configuration number, not a count: 7 stands for eight channels.
    // Other counts above 7 fall back to stereo.
    if (channels > 7)
        channels = channels == 8 ? 7 : 2;
    // Bits: object type (5), rate index (4) [explicit rate (24)], channels (4), three zero flags.
    uint64_t bits = 0;
    int count = 0;
    // Fields are appended at the low end, so the first one put ends up highest. LC at 44100 Hz in
    // stereo gives 00010 0100 0010 000, the bytes 0x12 0x10; with an explicit rate the total is 40
    // bits.
    auto put = [&](uint64_t value, int width) {
        bits = (bits << width) | value;
        count += width;
    };
    put(objectType, 5);
    put(index, 4);
    if (index == 15)
        put(rateHz & 0xFFFFFF, 24);
    put(channels, 4);
    put(0, 3);
    const int padded = (count + 7) / 8 * 8;
    bits <<= (padded - count);
    std::vector<uint8_t> out(static_cast<size_t>(padded / 8));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * (out.size() - 1 - i)));
    return out;
}

// Returns true when the packet is a header, which must not be decoded as audio. outConfig is
// written only once a complete config is available, so true alone doesn't mean it was filled.
bool InBandHeaders::take(uint32_t formatId, const uint8_t* data, size_t size,
                         std::vector<uint8_t>& outConfig) {
    switch (formatId) {
    case kFormatVorbis:
        if (size < 7 || (data[0] != 1 && data[0] != 3 && data[0] != 5) ||
            std::memcmp(data + 1, "vorbis", 6) != 0)
            return false;
        // An identification header starts a new set, dropping any partial one, so chained streams
        // can be handled.
        if (data[0] == 1)
            vorbisHeaders_.clear();
        vorbisHeaders_.emplace_back(data, data + size);
        if (data[0] == 5 && vorbisHeaders_.size() == 3) {
            // Builds the layout vorbisConfig checks: a 2 (packet count minus one), the laced sizes
            // of the first two headers, then all three. The last size is implied by what remains.
            outConfig = {2};
            for (size_t i = 0; i < 2; ++i) {
                size_t n = vorbisHeaders_[i].size();
                for (; n >= 255; n -= 255)
                    outConfig.push_back(255);
                outConfig.push_back(static_cast<uint8_t>(n));
            }
            for (const auto& h : vorbisHeaders_)
                outConfig.insert(outConfig.end(), h.begin(), h.end());
            vorbisHeaders_.clear();
        }
        return true;
    case kFormatOpus:
        if (size >= 19 && std::memcmp(data, "OpusHead", 8) == 0) {
            outConfig.assign(data, data + size);
            return true;
        }
        return size >= 8 && std::memcmp(data, "OpusTags", 8) == 0;
    case kFormatFLAC:
        // The first Ogg FLAC packet has 13 bytes up to and including "fLaC", then a 4-byte block
        // header, so STREAMINFO starts at offset 17.
        if (size >= 13 + 4 + 34 && data[0] == 0x7F && std::memcmp(data + 1, "FLAC", 4) == 0) {
            outConfig.assign(data + 17, data + 17 + 34);
            return true;
        }
        return size > 0 && data[0] != 0xFF; // a metadata block; frames start with a sync byte
    default:
        return false;
    }
}

} // namespace ondabar::audio
