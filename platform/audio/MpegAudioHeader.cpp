#include "platform/audio/MpegAudioHeader.h"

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

} // namespace

bool decodeMpegAudioHeader(const uint8_t* p, MpegAudioHeader& header) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    const int version = (p[1] >> 3) & 3;
    const int layerBits = (p[1] >> 1) & 3;
    const int bitRateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3)
        return false;
    if ((p[3] & 3) == 2) // reserved emphasis
        return false;
    const int layer = 4 - layerBits;
    const uint32_t bitRate = kBitRates[version == kMpeg1 ? 0 : 1][layer - 1][bitRateIndex] * 1000u;
    uint32_t sampleRate = kSampleRates[rateIndex];
    if (version == kMpeg2)
        sampleRate /= 2;
    else if (version == kMpeg25)
        sampleRate /= 4;
    const uint32_t padding = (p[2] >> 1) & 1;
    header.version = version;
    header.layer = layer;
    header.frameBytes = frameBytesFor(version, layer, bitRate, sampleRate, padding);
    header.sampleRate = sampleRate;
    header.channels = ((p[3] >> 6) == 3) ? 1 : 2;
    header.samplesPerFrame = layer == 1 ? 384 : (layer == 3 && version != kMpeg1) ? 576 : 1152;
    header.bitRate = bitRate;
    header.rateIndex = static_cast<uint32_t>(rateIndex);
    return header.frameBytes >= 4;
}

uint32_t largestMpegFrameBytes(int version, int layer, uint32_t sampleRate) {
    const uint32_t topRate = kBitRates[version == kMpeg1 ? 0 : 1][layer - 1][14] * 1000u;
    return frameBytesFor(version, layer, topRate, sampleRate, 1);
}

} // namespace ondabar::audio
