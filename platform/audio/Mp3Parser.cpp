#include "platform/audio/Mp3Parser.h"

#include "platform/audio/MpegAudioHeader.h"
#include "platform/audio/ParserBytes.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ondabar::audio {
namespace {

enum Version { kMpeg25 = 0, kMpeg2 = 2, kMpeg1 = 3 };

// Offset of the VBR header in a layer III frame: after the header, the CRC and the side info.
size_t sideInfoEnd(const uint8_t* frame, int version, uint32_t channels) {
    // A clear protection bit means that a 16-bit CRC follows the header. An MPEG-1 stereo frame
    // without one ends its side info at 4 + 0 + 32 = 36.
    const size_t crcBytes = (frame[1] & 1) ? 0 : 2;
    size_t sideInfo;
    if (version == kMpeg1)
        sideInfo = channels == 1 ? 17 : 32;
    else
        sideInfo = channels == 1 ? 9 : 17;
    return 4 + crcBytes + sideInfo;
}

} // namespace

Mp3Parser::Mp3Parser(uint32_t) {}

bool Mp3Parser::decodeMpegHeader(const uint8_t* p, SyncFrameHeader& header) {
    MpegAudioHeader mpeg;
    if (!decodeMpegAudioHeader(p, mpeg))
        return false;
    header.frameBytes = mpeg.frameBytes;
    header.sampleRate = mpeg.sampleRate;
    header.channels = mpeg.channels;
    header.samplesPerFrame = mpeg.samplesPerFrame;
    header.bitRate = mpeg.bitRate;
    header.formatId = mpeg.layer == 1   ? kFormatMPEGLayer1
                      : mpeg.layer == 2 ? kFormatMPEGLayer2
                                        : kFormatMPEGLayer3;
    header.streamKey = static_cast<uint32_t>((mpeg.version << 4) | (mpeg.layer << 2)) | mpeg.rateIndex;
    return true;
}

SniffResult Mp3Parser::sniff(const uint8_t* data, size_t size) {
    // The constructor ignores its argument, so the 0 given to this temporary parser has no
    // influence on the result.
    return Mp3Parser(0).confirm(data, size, 1);
}

bool Mp3Parser::readInfoFrame(const uint8_t* frame, const SyncFrameHeader& header) {
    if (header.formatId != kFormatMPEGLayer3)
        return false;
    return readXing(frame, header) || readVbri(frame, header);
}

bool Mp3Parser::readXing(const uint8_t* frame, const SyncFrameHeader& header) {
    const int version = (frame[1] >> 3) & 3;
    size_t at = sideInfoEnd(frame, version, header.channels);
    const size_t end = header.frameBytes;
    if (at + 8 > end || (!hasTag(frame + at, "Xing") && !hasTag(frame + at, "Info")))
        return false;
    // Each of the low four flag bits announces one optional field, and the fields that are present
    // follow in this fixed order. `at` must therefore move past each one, even if its value is not
    // kept, or the later ones are read from the wrong place.
    const uint32_t flags = readBE32(frame + at + 4);
    at += 8;
    if (flags & 1) {
        if (at + 4 > end)
            return false;
        infoFrames_ = readBE32(frame + at);
        at += 4;
    }
    if (flags & 2) {
        if (at + 4 > end)
            return false;
        infoBytes_ = readBE32(frame + at);
        at += 4;
    }
    if (flags & 4) {
        if (at + 100 > end)
            return false;
        std::copy(frame + at, frame + at + 100, toc_.begin());
        hasToc_ = true;
        at += 100;
    }
    if (flags & 8)
        at += 4;
    // The encoder's tag after the VBR fields holds the delay and the padding (12 bits each).
    if (at + 24 <= end && std::isalpha(frame[at]) && std::isalpha(frame[at + 1]) &&
        std::isalpha(frame[at + 2])) {
        // The three bytes at offset 21 hold both values: 0x240480 splits into a delay of 0x240 =
        // 576 and a padding of 0x480 = 1152.
        const uint32_t packed = readBE24(frame + at + 21);
        encoderDelayFrames_ = packed >> 12;
        encoderPaddingFrames_ = packed & 0xFFF;
        // The trim is measured against the total length, so without a declared frame count it is
        // not reported.
        hasGapless_ = infoFrames_ > 0;
    }
    infoFrameBytes_ = header.frameBytes;
    return true;
}

bool Mp3Parser::readVbri(const uint8_t* frame, const SyncFrameHeader& header) {
    // Unlike the Xing header, this one sits 32 bytes after the frame header whatever the version
    // and channel count. It sets no seek table here, so estimateOffset interpolates linearly.
    const size_t at = 4 + 32;
    if (at + 18 > header.frameBytes || !hasTag(frame + at, "VBRI"))
        return false;
    infoBytes_ = readBE32(frame + at + 10);
    infoFrames_ = readBE32(frame + at + 14);
    infoFrameBytes_ = header.frameBytes;
    return true;
}

void Mp3Parser::reportFormat(const SyncFrameHeader& first, ParserOutput& out) {
    AudioStreamBasicDescription format;
    format.mSampleRate = first.sampleRate;
    format.mFormatID = first.formatId;
    format.mFramesPerPacket = first.samplesPerFrame;
    format.mChannelsPerFrame = first.channels;
    // The largest frame of this version, layer and rate: the top bit rate with padding.
    const int version = static_cast<int>(first.streamKey >> 4);
    const int layer = static_cast<int>((first.streamKey >> 2) & 3);
    const uint32_t largest = largestMpegFrameBytes(version, layer, first.sampleRate);
    out.setPacketSizeUpperBound(largest);
    out.setMaximumPacketSize(largest);
    uint64_t audioBytes = 0;
    if (infoBytes_ > infoFrameBytes_)
        audioBytes = infoBytes_ - infoFrameBytes_;
    if (infoFrames_ > 0)
        out.setAudioDataPacketCount(infoFrames_);
    if (audioBytes > 0)
        out.setAudioDataByteCount(audioBytes);
    uint32_t bitRate = first.bitRate;
    if (infoFrames_ > 0 && audioBytes > 0) {
        const double seconds = static_cast<double>(infoFrames_) * first.samplesPerFrame / first.sampleRate;
        bitRate = static_cast<uint32_t>(std::min(audioBytes * 8.0 / seconds, 4294967295.0));
    }
    out.setBitRate(bitRate);
    if (hasGapless_) {
        // The decoder adds 529 frames of its own delay to the encoder's.
        constexpr uint32_t kDecoderDelayFrames = 529;
        StreamPacketTableInfo info;
        const int64_t total = static_cast<int64_t>(infoFrames_) * first.samplesPerFrame;
        info.primingFrames = static_cast<int32_t>(encoderDelayFrames_ + kDecoderDelayFrames);
        info.remainderFrames = static_cast<int32_t>(
            encoderPaddingFrames_ > kDecoderDelayFrames ? encoderPaddingFrames_ - kDecoderDelayFrames : 0);
        info.validFrames = 0; // what the priming and padding leave of the frames
        out.setPacketTableInfo(info, total, "mp3");
    }
    // Last: a listener of the format reads the properties above while handling it.
    out.setDataFormat(format);
}

// Returns a byte offset counted from the first audio frame, not from the information frame. Both
// declared counts are needed; otherwise the base class makes the estimate.
int64_t Mp3Parser::estimateOffset(int64_t packetOffset) const {
    if (infoFrames_ == 0 || infoBytes_ <= infoFrameBytes_)
        return SyncFrameParser::estimateOffset(packetOffset);
    const double audioBytes = static_cast<double>(infoBytes_ - infoFrameBytes_);
    const double fraction =
        std::min(1.0, static_cast<double>(packetOffset) / static_cast<double>(infoFrames_));
    if (!hasToc_)
        return static_cast<int64_t>(fraction * audioBytes);
    // The table gives, for each percent of the duration, the position in 256ths of the bytes.
    const double percent = fraction * 100.0;
    // Capping the index at 99 lets a fraction of 1.0 interpolate fully to the end value 256
    // without reading past the table.
    const int index = std::min(99, static_cast<int>(percent));
    const double low = toc_[index];
    const double high = index < 99 ? toc_[index + 1] : 256.0;
    const double position = low + (high - low) * (percent - index);
    // The table's positions count from the information frame, so its size is taken off afterwards
    // and the clamp catches the start. At 25.5 percent, entries of 60 and 64 give 62; with
    // 1,024,000 bytes that is 248,000, less a frame of 417 bytes = 247,583.
    const double fromInfoFrame = position / 256.0 * static_cast<double>(infoBytes_);
    return static_cast<int64_t>(std::clamp(fromInfoFrame - infoFrameBytes_, 0.0, audioBytes));
}

} // namespace ondabar::audio
