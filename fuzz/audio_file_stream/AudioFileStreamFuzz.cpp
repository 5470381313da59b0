// Feeds arbitrary bytes to the audio file stream under every file type hint: the first byte
// picks the hint, the second the chunking; the property listener reads every property back,
// and after the input a few seeks are tried and a second pass is fed from there.

#include "platform/audio/AudioFileStream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace ondabar::audio;

namespace {

constexpr uint32_t kHints[] = {0,
                               kFileTypeMP3,
                               kFileTypeMP2,
                               kFileTypeMP1,
                               kFileTypeWAVE,
                               kFileTypeAIFF,
                               kFileTypeAIFC,
                               kFileTypeADTS,
                               kFileTypeCAF,
                               kFileTypeAC3,
                               kFileTypeM4A,
                               kFileTypeMPEG4,
                               kFileTypeFLAC,
                               kFileTypeOgg,
                               kFileType3GP};

constexpr uint32_t kProperties[] = {kStreamPropertyReadyToProducePackets,
                                    kStreamPropertyFileFormat,
                                    kStreamPropertyDataFormat,
                                    kStreamPropertyFormatList,
                                    kStreamPropertyMagicCookieData,
                                    kStreamPropertyAudioDataByteCount,
                                    kStreamPropertyAudioDataPacketCount,
                                    kStreamPropertyMaximumPacketSize,
                                    kStreamPropertyDataOffset,
                                    kStreamPropertyPacketSizeUpperBound,
                                    kStreamPropertyBitRate,
                                    kStreamPropertyPacketTableInfo};

struct Sink {
    uint64_t checksum = 0;
};

void onProperty(void* clientData, AudioFileStream* stream, uint32_t propertyId, uint32_t*) {
    auto* sink = static_cast<Sink*>(clientData);
    uint32_t size = 0;
    bool writable = false;
    if (stream->getPropertyInfo(propertyId, &size, &writable) != kAudioOK)
        __builtin_trap(); // an announced property must be readable
    std::vector<uint8_t> value(size);
    if (stream->getProperty(propertyId, &size, value.data()) != kAudioOK)
        __builtin_trap();
    for (uint8_t byte : value)
        sink->checksum += byte;
    for (uint32_t id : kProperties) {
        uint8_t small[8];
        uint32_t smallSize = sizeof small;
        stream->getProperty(id, &smallSize, small);
    }
}

void onPackets(void* clientData, uint32_t numberBytes, uint32_t numberPackets, const void* data,
               const AudioStreamPacketDescription* descriptions) {
    auto* sink = static_cast<Sink*>(clientData);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (numberPackets == 0)
        __builtin_trap();
    if (descriptions) {
        for (uint32_t i = 0; i < numberPackets; ++i) {
            const auto& d = descriptions[i];
            if (d.mStartOffset < 0 || uint64_t(d.mStartOffset) + d.mDataByteSize > numberBytes)
                __builtin_trap(); // a description outside its batch
            if (d.mDataByteSize > 0)
                sink->checksum += bytes[d.mStartOffset] + bytes[d.mStartOffset + d.mDataByteSize - 1];
        }
    } else if (numberBytes > 0) {
        if (numberBytes % numberPackets != 0)
            __builtin_trap(); // constant-size packets must divide the batch
        sink->checksum += bytes[0] + bytes[numberBytes - 1];
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint32_t hint = kHints[data[0] % (sizeof kHints / sizeof kHints[0])];
    const size_t chunkBytes = data[1] < 128 ? size_t{data[1]} + 1 : size_t{data[1]} * 64;
    data += 2;
    size -= 2;

    Sink sink;
    std::unique_ptr<AudioFileStream> stream;
    if (AudioFileStream::open(&sink, &onProperty, &onPackets, hint, stream) != kAudioOK)
        __builtin_trap();
    for (size_t at = 0; at < size; at += chunkBytes) {
        const size_t n = std::min(chunkBytes, size - at);
        stream->parseBytes(static_cast<uint32_t>(n), data + at, 0);
    }
    for (int64_t packet : {int64_t{0}, int64_t{3}, int64_t{1} << 20, int64_t{-1}}) {
        int64_t offset = 0;
        uint32_t flags = 0;
        if (stream->seek(packet, &offset, &flags) == kAudioOK && offset >= 0 && uint64_t(offset) < size) {
            const size_t from = static_cast<size_t>(offset);
            stream->parseBytes(static_cast<uint32_t>(size - from), data + from, 0);
        }
    }
    stream->parseBytes(static_cast<uint32_t>(size), data, kStreamParseFlagDiscontinuity);
    return static_cast<int>(sink.checksum & 0);
}
