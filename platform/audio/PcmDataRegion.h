#pragma once

// The audio data of a linear PCM container (WAV, AIFF, CAF): whole frames handed out in large
// batches straight from the input, and exact frame-to-byte seeking.

#include "platform/audio/ContainerParser.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ondabar::audio {

// Reports a linear PCM format with the properties the engine reads with it (bit rate, packet
// size bounds), before the format itself.
inline void reportLinearPcmFormat(ParserOutput& out, const AudioStreamBasicDescription& format) {
    const double bitRate = format.mSampleRate * format.mBytesPerFrame * 8.0;
    out.setBitRate(static_cast<uint32_t>(std::min(bitRate, 4294967295.0)));
    out.setMaximumPacketSize(format.mBytesPerFrame);
    out.setPacketSizeUpperBound(format.mBytesPerFrame);
    out.setDataFormat(format);
}

struct PcmDataRegion {
    uint32_t bytesPerFrame = 0;
    bool sizeKnown = false;
    uint64_t totalBytes = 0;
    uint64_t remainingBytes = 0;

    void start(uint32_t frameBytes, bool knownSize, uint64_t sizeBytes) {
        bytesPerFrame = frameBytes;
        sizeKnown = knownSize;
        totalBytes = knownSize ? sizeBytes : 0;
        remainingBytes = totalBytes;
    }

    // True once no whole frame is left in a region of known size.
    bool finished() const { return sizeKnown && remainingBytes < bytesPerFrame; }

    // Hands the whole frames of data[0, size) to out as one batch.
    ParseStep emit(const uint8_t* data, size_t size, ParserOutput& out) {
        ParseStep step;
        uint64_t usable = size;
        if (sizeKnown)
            usable = std::min<uint64_t>(usable, remainingBytes);
        // A batch's byte count is 32-bit; keep well below that.
        usable = std::min<uint64_t>(usable, uint64_t{1} << 30);
        const uint64_t frames = usable / bytesPerFrame;
        if (frames == 0) {
            step.neededBytes = bytesPerFrame;
            return step;
        }
        out.addConstantSizePackets(data, static_cast<uint32_t>(frames), bytesPerFrame);
        const uint64_t bytes = frames * bytesPerFrame;
        if (sizeKnown)
            remainingBytes -= bytes;
        step.consumedBytes = static_cast<size_t>(bytes);
        return step;
    }

    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset) {
        if (bytesPerFrame == 0)
            return kStreamErrorDataUnavailable;
        if (packetOffset < 0 || packetOffset > std::numeric_limits<int64_t>::max() / bytesPerFrame)
            return kStreamErrorInvalidPacketOffset;
        const uint64_t offset = static_cast<uint64_t>(packetOffset) * bytesPerFrame;
        if (sizeKnown && offset > totalBytes)
            return kStreamErrorInvalidPacketOffset;
        if (sizeKnown)
            remainingBytes = totalBytes - offset;
        outDataByteOffset = static_cast<int64_t>(offset);
        return kAudioOK;
    }
};

// A linear PCM format record for interleaved packed frames.
inline AudioStreamBasicDescription linearPcmFormat(double sampleRate, uint32_t channels, uint32_t bits,
                                                   uint32_t flags) {
    AudioStreamBasicDescription format;
    format.mSampleRate = sampleRate;
    format.mFormatID = kFormatLinearPCM;
    format.mFormatFlags = flags | kFormatFlagIsPacked;
    format.mBytesPerFrame = channels * (bits / 8);
    format.mBytesPerPacket = format.mBytesPerFrame;
    format.mFramesPerPacket = 1;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = bits;
    return format;
}

} // namespace ondabar::audio
