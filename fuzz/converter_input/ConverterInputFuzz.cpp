// Drives the converter's input path with arbitrary packets: the first byte picks the source
// format, the second how packets are offered (described or not, cookie, fill size, a reset in the
// middle, an end-of-stream signal), then an optional cookie (16-bit little-endian length), then
// packets as 16-bit little-endian lengths and bytes. Batches of up to eight packets are offered the
// way the player does: whole, then 100 until the next batch.

#include "platform/audio/AudioConverter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace ondabar::audio;

namespace {

AudioStreamBasicDescription compressed(uint32_t id, double rate, uint32_t channels, uint32_t framesPerPacket,
                                       uint32_t flags = 0) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = id;
    f.mFormatFlags = flags;
    f.mFramesPerPacket = framesPerPacket;
    f.mChannelsPerFrame = channels;
    return f;
}

AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, uint32_t width,
                                uint32_t flags) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kFormatLinearPCM;
    f.mFormatFlags = flags;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    f.mBytesPerFrame = f.mBytesPerPacket = channels * width;
    f.mFramesPerPacket = 1;
    return f;
}

constexpr uint32_t kSigned = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;

const AudioStreamBasicDescription kFormats[] = {
    compressed(kFormatMPEGLayer3, 44100, 2, 1152),
    compressed(kFormatMPEGLayer2, 32000, 1, 1152),
    compressed(kFormatMPEGLayer1, 48000, 2, 384),
    compressed(kFormatMPEG4AAC, 44100, 2, 1024, 2),
    compressed(kFormatMPEG4AAC_HE, 44100, 2, 2048),
    compressed(kFormatMPEG4AAC_HEv2, 48000, 2, 2048),
    compressed(kFormatAC3, 48000, 1, 1536),
    compressed(kFormatALAC, 22050, 1, 4096, 1),
    compressed(kFormatFLAC, 44100, 2, 4096, 1),
    compressed(kFormatOpus, 48000, 2, 960),
    compressed(kFormatVorbis, 44100, 2, 0),
    pcm(44100, 2, 16, 2, kSigned),
    pcm(8000, 1, 8, 1, kFormatFlagIsPacked),
    pcm(96000, 6, 24, 3, kSigned | kFormatFlagIsBigEndian),
    pcm(22050, 2, 32, 4, kFormatFlagIsFloat | kFormatFlagIsPacked),
    pcm(11025, 3, 20, 3, kSigned),
};

constexpr uint32_t kFills[] = {1, 2, 7, 100, 1000, 1031, 4096, 44100};

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool described;
    bool signalEnd;
    bool batchGiven = false;
    std::vector<AudioStreamPacketDescription> descriptions;
    std::vector<uint8_t> bytes;
};

AudioStatus input(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                  AudioStreamPacketDescription** outDescriptions, void* user) {
    auto& s = *static_cast<Source*>(user);
    if (s.batchGiven)
        return 100;
    s.descriptions.clear();
    s.bytes.clear();
    while (s.descriptions.size() < 8 && s.pos + 2 <= s.size) {
        size_t n = s.data[s.pos] | (size_t{s.data[s.pos + 1]} << 8);
        s.pos += 2;
        if (n > s.size - s.pos)
            n = s.size - s.pos;
        s.descriptions.push_back({static_cast<int64_t>(s.bytes.size()), 0, static_cast<uint32_t>(n)});
        s.bytes.insert(s.bytes.end(), s.data + s.pos, s.data + s.pos + n);
        s.pos += n;
    }
    if (s.bytes.empty()) {
        if (!s.signalEnd)
            return 100;
        *ioPackets = 0; // the end of the stream
        ioData->mBuffers[0].mData = nullptr;
        ioData->mBuffers[0].mDataByteSize = 0;
        s.signalEnd = false;
        return 0;
    }
    s.batchGiven = true;
    ioData->mBuffers[0].mData = s.bytes.data();
    ioData->mBuffers[0].mDataByteSize = static_cast<uint32_t>(s.bytes.size());
    *ioPackets = static_cast<uint32_t>(s.descriptions.size());
    if (outDescriptions)
        *outDescriptions = s.described ? s.descriptions.data() : nullptr;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const AudioStreamBasicDescription& format = kFormats[data[0] % std::size(kFormats)];
    const uint8_t mode = data[1];
    std::unique_ptr<AudioConverter> converter;
    if (AudioConverter::create(format, canonicalAudioStreamBasicDescription, converter) != kAudioOK)
        return 0;
    const size_t cookieBytes = std::min<size_t>(data[2] | (size_t{data[3]} << 8), size - 4);
    size_t pos = 4;
    if (mode & 2)
        converter->setMagicCookie(data + pos, static_cast<uint32_t>(cookieBytes));
    pos += cookieBytes;
    Source source{data + pos, size - pos, 0, (mode & 1) != 0, (mode & 64) != 0, false, {}, {}};
    const uint32_t fill = kFills[(mode >> 2) & 7];
    std::vector<int16_t> out(size_t{fill} * 2);
    bool resetDone = false;
    for (int batch = 0; batch < 4096; ++batch) {
        source.batchGiven = false;
        const size_t before = source.pos;
        for (int pass = 0; pass < 1024; ++pass) {
            uint32_t frames = fill;
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            list.mBuffers[0] = {2, fill * 4, out.data()};
            const AudioStatus s = converter->fillComplexBuffer(input, &source, &frames, &list, nullptr);
            if (frames > fill)
                __builtin_trap(); // never more than asked for
            if (s != kAudioOK || frames < fill)
                break;
        }
        if ((mode & 32) && !resetDone && source.pos > source.size / 2) {
            converter->reset();
            resetDone = true;
        }
        if (source.pos == before && source.pos >= source.size)
            break;
    }
    return 0;
}
