/*
 * Decodes ADTS headers and builds the AAC format and decoder cookie from the first one.
 * decodeAdtsHeader packs profile, rate index and channel configuration into streamKey, and
 * reportFormat unpacks them from there, so the two layouts must change together.
 */
#include "platform/audio/AdtsParser.h"

namespace ondabar::audio {
namespace {

constexpr uint32_t kAdtsSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
// The frame length field has 13 bits, so no frame can exceed this.
constexpr uint32_t kMaxAdtsFrameBytes = 8191;

} // namespace

AdtsParser::AdtsParser(uint32_t) {}

bool AdtsParser::decodeAdtsHeader(const uint8_t* p, SyncFrameHeader& header) {
    // The mask leaves out the MPEG version bit and the protection bit, so F0, F1, F8 and F9 all
    // pass as second byte.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) // sync, layer 0
        return false;
    const uint32_t profile = p[2] >> 6;
    const uint32_t rateIndex = (p[2] >> 2) & 0xF;
    const uint32_t channelConfig = ((p[2] & 1) << 2) | (p[3] >> 6);
    const uint32_t frameBytes = ((p[3] & 3u) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
    const uint32_t rawBlocks = (p[6] & 3) + 1;
    // A clear protection bit means a two-byte CRC follows the seven header bytes; a length smaller
    // than the header cannot be a real frame.
    const uint32_t headerSize = (p[1] & 1) ? 7 : 9;
    if (rateIndex >= 13 || profile == 3 || frameBytes < headerSize)
        return false;
    header.frameBytes = frameBytes;
    header.sampleRate = kAdtsSampleRates[rateIndex];
    // Channel configuration 0 means "described in the payload"; stereo is the usual case.
    header.channels = channelConfig == 0 ? 2 : channelConfig == 7 ? 8 : channelConfig;
    header.samplesPerFrame = 1024 * rawBlocks;
    // Needs 64 bits: 8191 * 8 * 96000 is over 6 billion. A 371-byte frame of 1024 samples at 44.1
    // kHz gives 127821 bits per second.
    header.bitRate =
        static_cast<uint32_t>(uint64_t{frameBytes} * 8 * header.sampleRate / header.samplesPerFrame);
    header.formatId = kFormatMPEG4AAC;
    header.streamKey = (profile << 8) | (rateIndex << 4) | channelConfig;
    return true;
}

SniffResult AdtsParser::sniff(const uint8_t* data, size_t size) {
    return AdtsParser(0).confirm(data, size, 1);
}

void AdtsParser::reportFormat(const SyncFrameHeader& first, ParserOutput& out) {
    // The header stores the object type less one, so profile 1 becomes type 2, AAC LC.
    const uint32_t objectType = (first.streamKey >> 8) + 1;
    const uint32_t rateIndex = (first.streamKey >> 4) & 0xF;
    const uint32_t channelConfig = first.streamKey & 0xF;
    AudioStreamBasicDescription format;
    format.mSampleRate = first.sampleRate;
    format.mFormatID = kFormatMPEG4AAC;
    format.mFormatFlags = objectType;
    format.mFramesPerPacket = 1024;
    format.mChannelsPerFrame = first.channels;
    out.setDataFormat(format);
    // Five bits of object type, four of rate index, four of channel configuration, then three zero
    // bits. AAC LC at 44.1 kHz in stereo (2, 4, 2) gives 0x12 0x10.
    const uint8_t cookie[2] = {static_cast<uint8_t>((objectType << 3) | (rateIndex >> 1)),
                               static_cast<uint8_t>(((rateIndex & 1) << 7) | (channelConfig << 3))};
    out.setMagicCookie(cookie);
    out.setPacketSizeUpperBound(kMaxAdtsFrameBytes);
    out.setMaximumPacketSize(kMaxAdtsFrameBytes);
    out.setBitRate(first.bitRate);
}

} // namespace ondabar::audio
