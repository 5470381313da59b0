/*
 * Reports a linear PCM format and then passes the input on as whole frames, one frame being one
 * packet. begin() must come first, as it sets the frame size that parse() divides by. When the
 * size is known, remainingBytes_ tracks what is left: parse() lowers it and seek() sets it anew.
 * Otherwise the data runs to the end of the stream.
 */
#include "platform/audio/PcmDataRegion.h"

#include <algorithm>
#include <limits>

namespace ondabar::audio {
namespace {

// A batch's byte count is 32-bit; batches stay well below that.
constexpr uint64_t kMaxBatchBytes = uint64_t{1} << 30;

} // namespace

void PcmDataRegion::begin(ParserOutput& out, const AudioStreamBasicDescription& format,
                          std::optional<uint64_t> sizeBytes, int64_t dataOffset) {
    bytesPerFrame_ = format.mBytesPerFrame;
    totalBytes_ = sizeBytes;
    remainingBytes_ = sizeBytes.value_or(0);
    const double bitRate = format.mSampleRate * format.mBytesPerFrame * 8.0;
    // Converting a double beyond the 32-bit range is undefined, hence the clamp. 44100 Hz with
    // 4-byte frames gives 1411200.
    out.setBitRate(static_cast<uint32_t>(std::min(bitRate, 4294967295.0)));
    out.setMaximumPacketSize(format.mBytesPerFrame);
    out.setPacketSizeUpperBound(format.mBytesPerFrame);
    out.setDataFormat(format);
    if (sizeBytes) {
        out.setAudioDataByteCount(*sizeBytes);
        // The division rounds down, so a partial frame at the end is not counted; parse() discards
        // it too.
        out.setAudioDataPacketCount(*sizeBytes / bytesPerFrame_);
    }
    out.setDataOffset(dataOffset);
    out.setReadyToProducePackets();
}

ParseStep PcmDataRegion::parse(const uint8_t* data, size_t size, ParserOutput& out) {
    if (totalBytes_ && remainingBytes_ < bytesPerFrame_)
        return ParseStep::consumed(size); // after the audio data: of no interest
    uint64_t usable = size;
    if (totalBytes_)
        usable = std::min<uint64_t>(usable, remainingBytes_);
    usable = std::min(usable, kMaxBatchBytes);
    const uint64_t frames = usable / bytesPerFrame_;
    // Only input shorter than one frame gets here, as a short remainder was handled above.
    if (frames == 0)
        return ParseStep::need(bytesPerFrame_);
    out.addConstantSizePackets(data, static_cast<uint32_t>(frames), bytesPerFrame_);
    const uint64_t bytes = frames * bytesPerFrame_;
    if (totalBytes_)
        remainingBytes_ -= bytes;
    return ParseStep::consumed(static_cast<size_t>(bytes));
}

AudioStatus PcmDataRegion::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (bytesPerFrame_ == 0)
        return kStreamErrorDataUnavailable;
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (packetOffset < 0 || packetOffset > std::numeric_limits<int64_t>::max() / bytesPerFrame_)
        return kStreamErrorInvalidPacketOffset;
    const uint64_t offset = static_cast<uint64_t>(packetOffset) * bytesPerFrame_;
    if (totalBytes_ && offset > *totalBytes_)
        return kStreamErrorInvalidPacketOffset;
    // Without this, a backward seek would end the audio too early. For 400 bytes of 4-byte frames,
    // frame 25 leaves 300.
    if (totalBytes_)
        remainingBytes_ = *totalBytes_ - offset;
    outDataByteOffset = static_cast<int64_t>(offset);
    outIsEstimated = false;
    return kAudioOK;
}

AudioStreamBasicDescription linearPcmFormat(double sampleRate, uint32_t channels, uint32_t bits,
                                            uint32_t flags) {
    AudioStreamBasicDescription format;
    format.mSampleRate = sampleRate;
    format.mFormatID = kFormatLinearPCM;
    format.mFormatFlags = flags | kFormatFlagIsPacked;
    // Whole bytes per sample: 24-bit stereo gives 6.
    format.mBytesPerFrame = channels * (bits / 8);
    format.mBytesPerPacket = format.mBytesPerFrame;
    format.mFramesPerPacket = 1;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = bits;
    return format;
}

} // namespace ondabar::audio
