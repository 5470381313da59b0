/*
 * Decodes MPEG audio frame headers and the information frame that may open a stream, and turns
 * both into stream properties and seek estimates. decodeMpegHeader is the base for the rest: it
 * yields the frame size, rate, channels and a packed stream key. readInfoFrame stores the counts,
 * seek table and encoder trim in the members, and reportFormat and estimateOffset later read them,
 * so it has to run first for those values to count. Without an information frame the members stay
 * zero and both fall back on less exact figures.
 */
#include "platform/audio/Mp3Parser.h"

#include "platform/audio/ParserBytes.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ondabar::audio {
namespace {

enum Version { kMpeg25 = 0, kMpeg2 = 2, kMpeg1 = 3 };

// Kilobits per second by [MPEG-1 ? 0 : 1][layer - 1][index].
constexpr uint16_t kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
constexpr uint32_t kSampleRates[3] = {44100, 48000, 32000};

uint32_t frameBytesFor(int version, int layer, uint32_t bitRate, uint32_t sampleRate, uint32_t padding) {
    if (layer == 1)
        return (12 * bitRate / sampleRate + padding) * 4;
    if (layer == 3 && version != kMpeg1)
        return 72 * bitRate / sampleRate + padding;
    return 144 * bitRate / sampleRate + padding;
}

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

// Reads four bytes at `p`, which the caller must provide. For FF FB 90 00 the fields give MPEG-1,
// layer III, bit rate index 9 (128 kbit/s) and 44100 Hz in stereo without padding, so frameBytes
// is 417.
bool Mp3Parser::decodeMpegHeader(const uint8_t* p, SyncFrameHeader& header) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    const int version = (p[1] >> 3) & 3;
    const int layerBits = (p[1] >> 1) & 3;
    const int bitRateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    // Besides the reserved values, this turns away bit rate index 0 (free format), whose header
    // does not tell the frame size. It also keeps the table lookups below in range: layer - 1
    // stays within 0 to 2 and rateIndex within 0 to 2.
    if (version == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3)
        return false;
    if ((p[3] & 3) == 2) // reserved emphasis
        return false;
    const int layer = 4 - layerBits;
    const uint32_t bitRate = kBitRates[version == kMpeg1 ? 0 : 1][layer - 1][bitRateIndex] * 1000u;
    // The table holds the MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so index 0
    // means 44100, 22050 or 11025.
    uint32_t sampleRate = kSampleRates[rateIndex];
    if (version == kMpeg2)
        sampleRate /= 2;
    else if (version == kMpeg25)
        sampleRate /= 4;
    const uint32_t padding = (p[2] >> 1) & 1;
    header.frameBytes = frameBytesFor(version, layer, bitRate, sampleRate, padding);
    header.sampleRate = sampleRate;
    header.channels = ((p[3] >> 6) == 3) ? 1 : 2;
    header.samplesPerFrame = layer == 1 ? 384 : (layer == 3 && version != kMpeg1) ? 576 : 1152;
    header.bitRate = bitRate;
    header.formatId = layer == 1 ? kFormatMPEGLayer1 : layer == 2 ? kFormatMPEGLayer2 : kFormatMPEGLayer3;
    // Bit rate, padding and channel mode are left out of the key. reportFormat unpacks the version
    // and the layer again, so a change to this layout must be made there too. The example above
    // packs to 3 << 4 | 3 << 2 | 0 = 60.
    header.streamKey = static_cast<uint32_t>((version << 4) | (layer << 2) | rateIndex);
    return header.frameBytes >= 4;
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
    const uint32_t topRate = kBitRates[version == kMpeg1 ? 0 : 1][layer - 1][14] * 1000u;
    // For MPEG-1 layer III at 44100 Hz this is 144 * 320000 / 44100 + 1 = 1045 bytes, an upper
    // bound even if the first frames are small.
    const uint32_t largest = frameBytesFor(version, layer, topRate, first.sampleRate, 1);
    out.setPacketSizeUpperBound(largest);
    out.setMaximumPacketSize(largest);
    uint64_t audioBytes = 0;
    // The comparison keeps the unsigned subtraction from wrapping when the byte count is missing
    // or smaller than the information frame itself.
    if (infoBytes_ > infoFrameBytes_)
        audioBytes = infoBytes_ - infoFrameBytes_;
    if (infoFrames_ > 0)
        out.setAudioDataPacketCount(infoFrames_);
    if (audioBytes > 0)
        out.setAudioDataByteCount(audioBytes);
    uint32_t bitRate = first.bitRate;
    if (infoFrames_ > 0 && audioBytes > 0) {
        const double seconds = static_cast<double>(infoFrames_) * first.samplesPerFrame / first.sampleRate;
        // The average over the whole stream replaces the first header's rate: 2500 frames of 1152
        // samples at 48000 Hz last 60 s, so 1,440,000 bytes give 192000 bit/s. The cap comes
        // before the cast because converting a double that is out of range is undefined.
        bitRate = static_cast<uint32_t>(std::min(audioBytes * 8.0 / seconds, 4294967295.0));
    }
    out.setBitRate(bitRate);
    if (hasGapless_) {
        // The decoder adds 529 frames of its own delay to the encoder's.
        constexpr uint32_t kDecoderDelayFrames = 529;
        StreamPacketTableInfo info;
        const int64_t total = static_cast<int64_t>(infoFrames_) * first.samplesPerFrame;
        info.primingFrames = static_cast<int32_t>(encoderDelayFrames_ + kDecoderDelayFrames);
        // The decoder's delay pushes the audio later and so eats into the padding at the end. With
        // a delay of 576 and a padding of 1152, priming is 1105 and the remainder 623; a padding
        // of 529 or less leaves 0.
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
