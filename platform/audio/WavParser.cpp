#include "platform/audio/WavParser.h"

#include "platform/audio/ParserBytes.h"

namespace ondabar::audio {
namespace {

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatFloat = 3;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
// A format chunk is 16 to 40 bytes; anything much larger is not a format chunk.
constexpr uint32_t kMaxFormatChunkBytes = 1024;

} // namespace

WavParser::WavParser(uint32_t) {}

SniffResult WavParser::sniff(const uint8_t* data, size_t size) {
    if (size < 12)
        return SniffResult::NeedMoreData;
    return hasTag(data, "RIFF") && hasTag(data + 8, "WAVE") ? SniffResult::Match : SniffResult::NoMatch;
}

ParseStep WavParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    switch (state_) {
    case State::FileHeader:
        if (size < 12)
            return ParseStep::need(12);
        if (sniff(data, size) != SniffResult::Match)
            return ParseStep::fail(kStreamErrorInvalidFile);
        state_ = State::ChunkHeader;
        step.consumedBytes = 12;
        return step;
    case State::ChunkHeader: {
        if (size < 8)
            return ParseStep::need(8);
        const uint32_t chunkBytes = readLE32(data + 4);
        step.consumedBytes = 8;
        if (hasTag(data, "fmt ")) {
            if (chunkBytes < 16 || chunkBytes > kMaxFormatChunkBytes)
                return ParseStep::fail(kStreamErrorInvalidFile);
            chunkBytes_ = chunkBytes + (chunkBytes & 1);
            state_ = State::FormatChunk;
        } else if (hasTag(data, "data")) {
            if (!haveFormat_)
                return ParseStep::fail(kStreamErrorInvalidFile);
            const bool sizeKnown = chunkBytes != 0 && chunkBytes != 0xFFFFFFFFu;
            region_.start(format_.mBytesPerFrame, sizeKnown, chunkBytes);
            reportFormat(out);
            if (sizeKnown) {
                out.setAudioDataByteCount(chunkBytes);
                out.setAudioDataPacketCount(chunkBytes / format_.mBytesPerFrame);
            }
            out.setDataOffset(streamOffset + 8);
            out.setReadyToProducePackets();
            state_ = State::Data;
        } else {
            // Any other chunk, whatever size it claims, is skipped without being buffered.
            step.skipBytes = uint64_t{chunkBytes} + (chunkBytes & 1);
        }
        return step;
    }
    case State::FormatChunk:
        if (size < chunkBytes_)
            return ParseStep::need(chunkBytes_);
        return parseFormat(data);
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

ParseStep WavParser::parseFormat(const uint8_t* data) {
    uint16_t tag = readLE16(data);
    const uint32_t channels = readLE16(data + 2);
    const uint32_t sampleRate = readLE32(data + 4);
    const uint32_t blockAlign = readLE16(data + 12);
    const uint32_t bits = readLE16(data + 14);
    if (tag == kWaveFormatExtensible) {
        // cbSize (2), valid bits (2), channel mask (4), then the subformat GUID whose first two
        // bytes are the format tag.
        if (chunkBytes_ < 40 || readLE16(data + 16) < 22)
            return ParseStep::fail(kStreamErrorInvalidFile);
        tag = readLE16(data + 24);
    }
    if (channels == 0 || channels > kMaxChannels || sampleRate == 0 || sampleRate > kMaxSampleRate)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
    uint32_t flags = 0;
    if (tag == kWaveFormatPcm) {
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
        if (bits > 8)
            flags = kFormatFlagIsSignedInteger; // 8-bit WAV samples are unsigned
    } else if (tag == kWaveFormatFloat) {
        if (bits != 32 && bits != 64)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
        flags = kFormatFlagIsFloat;
    } else {
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
    }
    format_ = linearPcmFormat(sampleRate, channels, bits, flags);
    if (blockAlign != format_.mBytesPerFrame)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat);
    haveFormat_ = true;
    state_ = State::ChunkHeader;
    ParseStep step;
    step.consumedBytes = chunkBytes_;
    return step;
}

void WavParser::reportFormat(ParserOutput& out) {
    reportLinearPcmFormat(out, format_);
}

AudioStatus WavParser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (state_ != State::Data && state_ != State::AfterData)
        return kStreamErrorDataUnavailable;
    outIsEstimated = false;
    const AudioStatus status = region_.seek(packetOffset, outDataByteOffset);
    if (status == kAudioOK)
        state_ = State::Data;
    return status;
}

} // namespace ondabar::audio
