/*
 * Turns the headers of an AIFF or AIFF-C stream into a linear PCM format and a region of sample
 * bytes for PcmChunkParser. readFileHeader notes in isAifc_ which variant it met, and
 * readFormatChunk reads a compression type only for AIFF-C. beginData passes the stored format_ to
 * region_, so the format chunk has to be read before the sound data.
 */
#include "platform/audio/AiffParser.h"

#include "platform/audio/ParserBytes.h"

#include <cmath>

namespace ondabar::audio {

double readExtended80(const uint8_t* p) {
    const int exponent = readBE16(p) & 0x7FFF;
    const uint64_t mantissa = readBE64(p + 2);
    // Zero, denormal, infinite and NaN inputs all come back as 0, which readFormatChunk then
    // refuses as a sample rate.
    if (exponent == 0 || exponent == 0x7FFF || mantissa == 0)
        return 0.0;
    // The mantissa is a 64-bit integer with 63 fraction bits and the exponent is biased by 16383.
    // For 44100 Hz the exponent is 16398, so power is -48, and the mantissa 44100 * 2^48 scales
    // back to 44100.
    const int power = exponent - 16383 - 63;
    if (power < -1000 || power > 1000)
        return 0.0;
    const double value = std::ldexp(static_cast<double>(mantissa), power);
    return (p[0] & 0x80) ? -value : value;
}

AiffParser::AiffParser(uint32_t) {}

SniffResult AiffParser::sniff(const uint8_t* data, size_t size) {
    if (size < 12)
        return SniffResult::NeedMoreData;
    return hasTag(data, "FORM") && (hasTag(data + 8, "AIFF") || hasTag(data + 8, "AIFC"))
               ? SniffResult::Match
               : SniffResult::NoMatch;
}

ParseStep AiffParser::readFileHeader(const uint8_t* data) {
    if (sniff(data, 12) != SniffResult::Match)
        return ParseStep::fail(kStreamErrorInvalidFile, "no FORM AIFF or AIFC header");
    isAifc_ = hasTag(data + 8, "AIFC");
    return ParseStep::consumed(12);
}

PcmChunkParser::ChunkHeader AiffParser::readChunkHeader(const uint8_t* data) const {
    return {readBE32(data), readBE32(data + 4)};
}

ParseStep AiffParser::beginData(const uint8_t* data, int64_t streamOffset, uint32_t chunkBytes,
                                ParserOutput& out) {
    // The sound data chunk starts with an offset to the first frame and a block size.
    if (chunkBytes < 8)
        return ParseStep::fail(kStreamErrorInvalidFile, "a sound data chunk too small for its header", data);
    const uint32_t offset = readBE32(data);
    // Subtracting from chunkBytes cannot wrap after the check above, whereas adding 8 to a huge
    // offset could.
    if (offset > chunkBytes - 8)
        return ParseStep::fail(kStreamErrorInvalidFile, "a sound data offset beyond its chunk", data);
    region_.begin(out, format_, uint64_t{chunkBytes} - 8 - offset, streamOffset + 8 + offset);
    ParseStep step = ParseStep::consumed(8);
    // The offset bytes are skipped rather than consumed, so they need not be in memory yet.
    step.skipBytes = offset;
    return step;
}

ParseStep AiffParser::readFormatChunk(const uint8_t* data, uint32_t sizeBytes) {
    const uint32_t channels = readBE16(data);
    const uint32_t bits = readBE16(data + 6);
    const double sampleRate = readExtended80(data + 8);
    uint32_t compression = fourCC("NONE");
    if (isAifc_)
        compression = readBE32(data + 18);
    if (channels == 0 || channels > kMaxChannels)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported channel count", data);
    // Written as a negated range so that NaN fails too.
    if (!(sampleRate >= 1.0 && sampleRate <= kMaxSampleRate))
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported sample rate", data + 8);
    uint32_t flags = 0;
    // Rounds the sample size up to whole bytes: 12 bits take a 16-bit container, 24 bits stay 24.
    uint32_t containerBits = (bits + 7) / 8 * 8;
    if (compression == fourCC("NONE") || compression == fourCC("twos")) {
        flags = kFormatFlagIsSignedInteger | kFormatFlagIsBigEndian;
    } else if (compression == fourCC("sowt")) {
        flags = kFormatFlagIsSignedInteger;
    } else if (compression == fourCC("fl32") || compression == fourCC("FL32")) {
        flags = kFormatFlagIsFloat | kFormatFlagIsBigEndian;
        // For float types the compression type fixes the width; the sample size in the chunk is
        // ignored.
        containerBits = 32;
    } else if (compression == fourCC("fl64") || compression == fourCC("FL64")) {
        flags = kFormatFlagIsFloat | kFormatFlagIsBigEndian;
        containerBits = 64;
    } else {
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported compression type",
                               data + 18);
    }
    if ((flags & kFormatFlagIsSignedInteger) && (bits == 0 || bits > 32))
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported sample size", data + 6);
    if (containerBits == 8)
        flags &= ~kFormatFlagIsBigEndian; // byte order means nothing for one byte
    format_ = linearPcmFormat(sampleRate, channels, containerBits, flags);
    return ParseStep::consumed(sizeBytes);
}

} // namespace ondabar::audio
