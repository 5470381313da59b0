// Drives the player's decoder (PacketDecoder) with arbitrary packets, without a parser: the first
// byte picks the source format, the second how packets are offered (described or not, cookie,
// fill size, a reset of the converter in the middle, an end-of-stream drain at the end), then an
// optional cookie (16-bit little-endian length), then packets as 16-bit little-endian lengths
// and bytes. Batches of up to eight packets go through PacketDecoder::handleAudioPackets, as the
// parser's packets callback hands them over in the player.

#include "engine/PacketDecoder.h"
#include "fuzz/DecoderSink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace ondabar;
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

// Hands every batch to the converter and takes the PCM in fills of one size.
class Sink final : public fuzzing::DecoderSink {
public:
    explicit Sink(uint32_t fillFrames)
        : DecoderSink(fillFrames, 1024) {}
    void dataOffsetReported(int64_t) override {}
    void dataFormatReported(const AudioStreamBasicDescription&, uint32_t) override {}
    bool acceptsPackets() override { return true; }
};

// The end of the stream: no packets, which drains the decoder and the resampler.
AudioStatus endOfStream(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                        AudioStreamPacketDescription**, void*) {
    *ioPackets = 0;
    ioData->mBuffers[0].mData = nullptr;
    ioData->mBuffers[0].mDataByteSize = 0;
    return kAudioOK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const AudioStreamBasicDescription& format = kFormats[data[0] % std::size(kFormats)];
    const uint8_t mode = data[1];
    const uint32_t fill = kFills[(mode >> 2) & 7];
    Sink sink(fill);
    PacketDecoder decoder(sink);
    decoder.createAudioConverter(format);
    AudioConverter* converter = decoder.audioConverterRef();
    if (!converter)
        return 0;
    const size_t cookieBytes = std::min<size_t>(data[2] | (size_t{data[3]} << 8), size - 4);
    size_t pos = 4;
    if (mode & 2)
        converter->setMagicCookie(data + pos, static_cast<uint32_t>(cookieBytes));
    pos += cookieBytes;
    const bool described = (mode & 1) != 0;
    bool resetDone = false;
    std::vector<AudioStreamPacketDescription> descriptions;
    std::vector<uint8_t> bytes;
    while (pos + 2 <= size) {
        descriptions.clear();
        bytes.clear();
        while (descriptions.size() < 8 && pos + 2 <= size) {
            size_t n = data[pos] | (size_t{data[pos + 1]} << 8);
            pos += 2;
            if (n > size - pos)
                n = size - pos;
            descriptions.push_back({static_cast<int64_t>(bytes.size()), 0, static_cast<uint32_t>(n)});
            bytes.insert(bytes.end(), data + pos, data + pos + n);
            pos += n;
        }
        sink.newBatch();
        decoder.handleAudioPackets(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   static_cast<uint32_t>(descriptions.size()),
                                   described ? descriptions.data() : nullptr);
        if ((mode & 32) && !resetDone && pos > size / 2) {
            decoder.resetConverter();
            resetDone = true;
        }
    }
    if (mode & 64) {
        std::vector<int16_t> out(size_t{fill} * 2);
        for (int pass = 0; pass < 64; ++pass) {
            uint32_t frames = fill;
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            list.mBuffers[0] = {2, fill * 4, out.data()};
            const AudioStatus s = converter->fillComplexBuffer(endOfStream, nullptr, &frames, &list, nullptr);
            if (frames > fill)
                __builtin_trap();
            if (s != kAudioOK || frames == 0)
                break;
        }
    }
    return 0;
}
