#include "platform/audio/AiffParser.h"

#include "platform/audio/ParserBytes.h"

#include <cmath>

namespace ondabar::audio {
namespace {

constexpr uint32_t kMaxCommonChunkBytes = 1024;

} // namespace

double readExtended80(const uint8_t* p) {
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    const uint64_t mantissa = readBE64(p + 2);
    if (exponent == 0 || exponent == 0x7FFF || mantissa == 0)
        return 0.0;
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

ParseStep AiffParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    switch (state_) {
    case State::FileHeader:
        if (size < 12)
            return ParseStep::need(12);
        if (sniff(data, size) != SniffResult::Match)
            return ParseStep::fail(kStreamErrorInvalidFile);
        isAifc_ = hasTag(data + 8, "AIFC");
        state_ = State::ChunkHeader;
        step.consumedBytes = 12;
        return step;
    case State::ChunkHeader: {
        if (size < 8)
            return ParseStep::need(8);
        const uint32_t chunkBytes = readBE32(data + 4);
        step.consumedBytes = 8;
        if (hasTag(data, "COMM")) {
            if (chunkBytes < (isAifc_ ? 22u : 18u) || chunkBytes > kMaxCommonChunkBytes)
                return ParseStep::fail(kStreamErrorInvalidFile);
            chunkBytes_ = chunkBytes + (chunkBytes & 1);
            state_ = State::CommonChunk;
        } else if (hasTag(data, "SSND")) {
            if (!haveFormat_ || chunkBytes < 8)
                return ParseStep::fail(kStreamErrorInvalidFile);
            chunkBytes_ = chunkBytes;
            state_ = State::SoundHeader;
        } else {
            step.skipBytes = uint64_t{chunkBytes} + (chunkBytes & 1);
        }
        return step;
    }
    case State::CommonChunk:
        if (size < chunkBytes_)
            return ParseStep::need(chunkBytes_);
        return parseCommon(data);
    case State::SoundHeader: {
        if (size < 8)
            return ParseStep::need(8);
        const uint32_t offset = readBE32(data);
        if (offset > chunkBytes_ - 8)
            return ParseStep::fail(kStreamErrorInvalidFile);
        const uint64_t dataBytes = chunkBytes_ - 8 - offset;
        region_.start(format_.mBytesPerFrame, true, dataBytes);
        reportFormat(out);
        out.setAudioDataByteCount(dataBytes);
        out.setAudioDataPacketCount(dataBytes / format_.mBytesPerFrame);
        out.setDataOffset(streamOffset + 8 + offset);
        out.setReadyToProducePackets();
        step.consumedBytes = 8;
        step.skipBytes = offset;
        state_ = State::Data;
        return step;
    }
    case State::Data:
        if (region_.finished()) {
            state_ = State::AfterData;
            return parse(data, size, streamOffset, out);
        }
        return region_.emit(data, size, out);
    case State::AfterData:
        step.consumedBytes = size;
        return step;
    }
    return step;
}

ParseStep AiffParser::parseCommon(const uint8_t* data) {
    const uint32_t channels = readBE16(data);
    const uint32_t bits = readBE16(data + 6);
    const double sampleRate = readExtended80(data + 8);
    uint32_t compression = fourCC("NONE");
    if (isAifc_)
        compression = readBE32(data + 18);
    if (channels == 0 || channels > kMaxChannels || !(sampleRate >= 1.0 && sampleRate <= kMaxSampleRate))
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
    uint32_t flags = 0;
    uint32_t containerBits = (bits + 7) / 8 * 8;
    if (compression == fourCC("NONE") || compression == fourCC("twos")) {
        flags = kFormatFlagIsSignedInteger | kFormatFlagIsBigEndian;
    } else if (compression == fourCC("sowt")) {
        flags = kFormatFlagIsSignedInteger;
    } else if (compression == fourCC("fl32") || compression == fourCC("FL32")) {
        flags = kFormatFlagIsFloat | kFormatFlagIsBigEndian;
        containerBits = 32;
    } else if (compression == fourCC("fl64") || compression == fourCC("FL64")) {
        flags = kFormatFlagIsFloat | kFormatFlagIsBigEndian;
        containerBits = 64;
    } else {
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
    }
    if ((flags & kFormatFlagIsSignedInteger) && (bits == 0 || bits > 32))
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
    if (containerBits == 8)
        flags &= ~kFormatFlagIsBigEndian; // byte order means nothing for one byte
    format_ = linearPcmFormat(sampleRate, channels, containerBits, flags);
    haveFormat_ = true;
    state_ = State::ChunkHeader;
    ParseStep step;
    step.consumedBytes = chunkBytes_;
    return step;
}

void AiffParser::reportFormat(ParserOutput& out) {
    reportLinearPcmFormat(out, format_);
}

AudioStatus AiffParser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (state_ != State::Data && state_ != State::AfterData)
        return kStreamErrorDataUnavailable;
    outIsEstimated = false;
    const AudioStatus status = region_.seek(packetOffset, outDataByteOffset);
    if (status == kAudioOK)
        state_ = State::Data;
    return status;
}

} // namespace ondabar::audio
