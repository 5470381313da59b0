// Feeds arbitrary bytes to the MP4, FLAC and Ogg parsers and converts what they deliver, the way
// the player does: the first byte picks the container hint and the chunking, a converter is made
// at the data format event with the stream's cookie, and every packet batch is converted. After
// the input, a seek is tried and the second half of the input is fed from there.

#include "fuzz/PushParserFeed.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFileStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace ondabar::audio;
using ondabar::fuzzing::feedInChunks;

namespace {

constexpr uint32_t kHints[] = {kFileTypeM4A, kFileTypeMPEG4, kFileType3GP, kFileTypeFLAC, kFileTypeOgg, 0};
constexpr size_t kChunks[] = {1, 7, 300, 4096, 1 << 20};

struct Sink {
    std::unique_ptr<AudioConverter> converter;
    bool parsedHeader = false;
    std::vector<int16_t> out = std::vector<int16_t>(2 * 1031);
};

struct Batch {
    const void* data;
    uint32_t bytes;
    uint32_t packets;
    const AudioStreamPacketDescription* descriptions;
    bool done;
};

AudioStatus input(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                  AudioStreamPacketDescription** outDescriptions, void* user) {
    auto& b = *static_cast<Batch*>(user);
    if (b.done)
        return 100;
    ioData->mBuffers[0].mData = const_cast<void*>(b.data);
    ioData->mBuffers[0].mDataByteSize = b.bytes;
    if (outDescriptions)
        *outDescriptions = const_cast<AudioStreamPacketDescription*>(b.descriptions);
    *ioPackets = b.packets;
    b.done = true;
    return 0;
}

void onProperty(void* user, AudioFileStream* stream, uint32_t id, uint32_t*) {
    auto& sink = *static_cast<Sink*>(user);
    if (id == kStreamPropertyDataOffset) {
        sink.parsedHeader = true;
        return;
    }
    if (id != kStreamPropertyDataFormat)
        return;
    AudioStreamBasicDescription format{};
    uint32_t size = sizeof format;
    if (stream->getProperty(id, &size, &format) != kAudioOK)
        __builtin_trap(); // an announced property must be readable
    sink.converter.reset();
    if (AudioConverter::create(format, canonicalAudioStreamBasicDescription, sink.converter) != kAudioOK)
        return;
    uint32_t cookieSize = 0;
    bool writable = false;
    if (stream->getPropertyInfo(kStreamPropertyMagicCookieData, &cookieSize, &writable) == kAudioOK) {
        std::vector<uint8_t> cookie(cookieSize);
        if (stream->getProperty(kStreamPropertyMagicCookieData, &cookieSize, cookie.data()) == kAudioOK)
            sink.converter->setMagicCookie(cookie.data(), cookieSize);
    }
}

void onPackets(void* user, uint32_t bytes, uint32_t packets, const void* data,
               const AudioStreamPacketDescription* descriptions) {
    auto& sink = *static_cast<Sink*>(user);
    if (!sink.parsedHeader || !sink.converter)
        return;
    Batch batch{data, bytes, packets, descriptions, false};
    for (int pass = 0; pass < 64; ++pass) {
        uint32_t frames = 1031;
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0] = {2, frames * 4, sink.out.data()};
        const AudioStatus s = sink.converter->fillComplexBuffer(input, &batch, &frames, &list, nullptr);
        if (frames > 1031)
            __builtin_trap();
        if (s != kAudioOK)
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t hint = kHints[data[0] % std::size(kHints)];
    const size_t chunk = kChunks[(data[0] >> 4) % std::size(kChunks)];
    ++data;
    --size;
    Sink sink;
    std::unique_ptr<AudioFileStream> stream;
    if (AudioFileStream::open(&sink, onProperty, onPackets, hint, stream) != kAudioOK)
        __builtin_trap();
    feedInChunks(*stream, data, size, chunk, true);
    int64_t offset = 0;
    uint32_t flags = 0;
    if (stream->seek(size % 97, &offset, &flags) == kAudioOK) {
        if (sink.converter)
            sink.converter->reset();
        feedInChunks(*stream, data + size / 2, size - size / 2, chunk, true);
    }
    return 0;
}
