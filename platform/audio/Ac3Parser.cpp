/*
 * Decodes AC-3 sync frame headers and reports the stream's format from the first one. Frame length
 * comes from the rate and size codes rather than from a length field, and the channel count from
 * the coding mode plus the LFE bit. Both sniffing and the overridden decodeHeader rest on
 * decodeAc3Header, which reads eight bytes and leaves the header untouched when it rejects them.
 */
#include "platform/audio/Ac3Parser.h"

#include "platform/audio/ParserBytes.h"

namespace ondabar::audio {
namespace {

// Kilobits per second by frame size code / 2.
constexpr uint16_t kAc3BitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                       192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr uint32_t kAc3SampleRates[3] = {48000, 44100, 32000};
constexpr uint32_t kFullChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// The largest frame the tables allow: 640 kbps at 32 kHz gives 1920 words, or 3840 bytes.
constexpr uint32_t kMaxAc3FrameBytes = 3840;

} // namespace

Ac3Parser::Ac3Parser(uint32_t) {}

bool Ac3Parser::decodeAc3Header(const uint8_t* p, SyncFrameHeader& header) {
    if (p[0] != 0x0B || p[1] != 0x77)
        return false;
    const uint32_t rateCode = p[4] >> 6;
    const uint32_t sizeCode = p[4] & 0x3F;
    const uint32_t bitStreamId = p[5] >> 3;
    // These checks also keep the table lookups in range: size code 37 gives index 18, the last bit
    // rate.
    if (rateCode == 3 || sizeCode >= 38 || bitStreamId > 10)
        return false;
    const uint32_t kbps = kAc3BitRates[sizeCode / 2];
    const uint32_t sampleRate = kAc3SampleRates[rateCode];
    // 1536 samples per frame in 16-bit words; 44.1 kHz frames alternate by one word.
    uint32_t words = kbps * 1000 * 1536 / sampleRate / 16;
    if (rateCode == 1)
        words += sizeCode & 1;
    // Audio coding mode, then the mix levels it implies, then the LFE bit.
    const uint32_t bits = readBE16(p + 6);
    const uint32_t codingMode = bits >> 13;
    // Counts the bits left below the coding mode; each mix level present takes two. Mode 7 (five
    // channels) skips two levels, so at is 9 and the LFE flag is bit 8; with it set, the frame has
    // 6 channels.
    int at = 13;
    if ((codingMode & 1) && codingMode != 1)
        at -= 2;
    if (codingMode & 4)
        at -= 2;
    if (codingMode == 2)
        at -= 2;
    const uint32_t lfe = (bits >> (at - 1)) & 1;
    header.frameBytes = words * 2;
    header.sampleRate = sampleRate;
    header.channels = kFullChannels[codingMode] + lfe;
    header.samplesPerFrame = 1536;
    header.bitRate = kbps * 1000;
    header.formatId = kFormatAC3;
    // The size code is left out, so frames that differ only in bit rate share a key.
    header.streamKey = (rateCode << 8) | (codingMode << 1) | lfe;
    return true;
}

SniffResult Ac3Parser::sniff(const uint8_t* data, size_t size) {
    return Ac3Parser(0).confirm(data, size, 1);
}

void Ac3Parser::reportFormat(const SyncFrameHeader& first, ParserOutput& out) {
    AudioStreamBasicDescription format;
    format.mSampleRate = first.sampleRate;
    format.mFormatID = kFormatAC3;
    format.mFramesPerPacket = 1536;
    format.mChannelsPerFrame = first.channels;
    out.setPacketSizeUpperBound(kMaxAc3FrameBytes);
    out.setMaximumPacketSize(kMaxAc3FrameBytes);
    out.setBitRate(first.bitRate);
    out.setDataFormat(format);
}

} // namespace ondabar::audio
