/*
 * Supplies the RIFF-specific steps of PcmChunkParser: recognising the file header, decoding chunk
 * headers, turning the format chunk into a stream description and starting the audio region.
 * readFormatChunk leaves its result in format_ and beginData hands that to region_, so the format
 * has to be read before the data begins. A rejected format field is reported with a pointer to its
 * own bytes.
 */
#include "platform/audio/WavParser.h"

#include "platform/audio/ParserBytes.h"

namespace ondabar::audio {
namespace {

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatFloat = 3;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

} // namespace

WavParser::WavParser(uint32_t) {}

// Bytes 4 to 7, the RIFF size, are not looked at, so a streamed file with a placeholder there
// still matches. Fewer than 12 bytes give no verdict, even when they already differ from RIFF.
SniffResult WavParser::sniff(const uint8_t* data, size_t size) {
    if (size < 12)
        return SniffResult::NeedMoreData;
    return hasTag(data, "RIFF") && hasTag(data + 8, "WAVE") ? SniffResult::Match : SniffResult::NoMatch;
}

ParseStep WavParser::readFileHeader(const uint8_t* data) {
    if (sniff(data, 12) != SniffResult::Match)
        return ParseStep::fail(kStreamErrorInvalidFile, "no RIFF WAVE header");
    return ParseStep::consumed(12);
}

// The tag is read big-endian so that it compares with fourCC() values, while the size is
// little-endian like the other RIFF numbers.
PcmChunkParser::ChunkHeader WavParser::readChunkHeader(const uint8_t* data) const {
    return {readBE32(data), readLE32(data + 4)};
}

ParseStep WavParser::readFormatChunk(const uint8_t* data, uint32_t sizeBytes) {
    uint16_t tag = readLE16(data);
    const uint32_t channels = readLE16(data + 2);
    const uint32_t sampleRate = readLE32(data + 4);
    const uint32_t blockAlign = readLE16(data + 12);
    const uint32_t bits = readLE16(data + 14);
    const uint8_t* tagAt = data;
    if (tag == kWaveFormatExtensible) {
        // cbSize (2), valid bits (2), channel mask (4), then the subformat GUID whose first two
        // bytes are the format tag.
        if (sizeBytes < 40 || readLE16(data + 16) < 22)
            return ParseStep::fail(kStreamErrorInvalidFile,
                                   "an extensible format chunk without its extension", data + 16);
        // tagAt moves along with the tag so that an unsupported subformat is reported at byte 24,
        // not at the extensible tag in byte 0.
        tagAt = data + 24;
        tag = readLE16(tagAt);
    }
    if (channels == 0 || channels > kMaxChannels)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported channel count", data + 2);
    if (sampleRate == 0 || sampleRate > kMaxSampleRate)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported sample rate", data + 4);
    uint32_t flags = 0;
    if (tag == kWaveFormatPcm) {
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported sample size",
                                   data + 14);
        if (bits > 8)
            flags = kFormatFlagIsSignedInteger; // 8-bit WAV samples are unsigned
    } else if (tag == kWaveFormatFloat) {
        if (bits != 32 && bits != 64)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported float sample size",
                                   data + 14);
        flags = kFormatFlagIsFloat;
    } else {
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "a sample format other than PCM or float",
                               tagAt);
    }
    format_ = linearPcmFormat(sampleRate, channels, bits, flags);
    // The stated frame size must equal the computed one: 16-bit stereo has to say 4, and 24-bit
    // stereo padded to 8 bytes per frame is refused.
    if (blockAlign != format_.mBytesPerFrame)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "a block size that does not fit the format",
                               data + 12);
    return ParseStep::consumed(sizeBytes);
}

ParseStep WavParser::beginData(const uint8_t*, int64_t streamOffset, uint32_t chunkBytes, ParserOutput& out) {
    // A size of 0 or all ones is written by streaming encoders: the data runs to the end.
    const bool sizeKnown = chunkBytes != 0 && chunkBytes != 0xFFFFFFFFu;
    region_.begin(out, format_, sizeKnown ? std::optional<uint64_t>(chunkBytes) : std::nullopt, streamOffset);
    return {};
}

} // namespace ondabar::audio
