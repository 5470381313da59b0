// Feeds arbitrary bytes to the stream parser as HLS segments come: MPEG transport streams and
// fragmented MP4. The first byte picks the file type hint and the chunking; the listener reads
// every property back; packets must lie inside their batch. After the input a seek is tried and
// the input fed again from there, then once more after a discontinuity.

#include "platform/audio/AudioFileStream.h"
#include "platform/audio/TsParser.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace ondabar::audio;

namespace {

constexpr uint32_t kHints[] = {kFileTypeMPEG2TS, kFileTypeMPEG4, 0};
constexpr size_t kChunks[] = {1, 7, 188, 1000, 1 << 20};

void onProperty(void* clientData, AudioFileStream* stream, uint32_t propertyId, uint32_t*) {
    auto* checksum = static_cast<uint64_t*>(clientData);
    uint32_t size = 0;
    bool writable = false;
    if (stream->getPropertyInfo(propertyId, &size, &writable) != kAudioOK)
        __builtin_trap(); // an announced property must be readable
    std::vector<uint8_t> value(size);
    if (stream->getProperty(propertyId, &size, value.data()) != kAudioOK)
        __builtin_trap();
    for (uint8_t byte : value)
        *checksum += byte;
}

void onPackets(void* clientData, uint32_t numberBytes, uint32_t numberPackets, const void* data,
               const AudioStreamPacketDescription* descriptions) {
    auto* checksum = static_cast<uint64_t*>(clientData);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (numberPackets == 0)
        __builtin_trap();
    if (!descriptions)
        return;
    for (uint32_t i = 0; i < numberPackets; ++i) {
        const auto& d = descriptions[i];
        if (d.mStartOffset < 0 || uint64_t(d.mStartOffset) + d.mDataByteSize > numberBytes)
            __builtin_trap(); // a description outside its batch
        if (d.mDataByteSize > 0)
            *checksum += bytes[d.mStartOffset] + bytes[d.mStartOffset + d.mDataByteSize - 1];
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t hint = kHints[data[0] % std::size(kHints)];
    const size_t chunk = kChunks[(data[0] / std::size(kHints)) % std::size(kChunks)];
    ++data;
    --size;
    uint64_t checksum = 0;
    std::unique_ptr<AudioFileStream> stream;
    if (AudioFileStream::open(&checksum, &onProperty, &onPackets, hint, stream) != kAudioOK)
        __builtin_trap();
    for (size_t at = 0; at < size; at += chunk)
        stream->parseBytes(static_cast<uint32_t>(std::min(chunk, size - at)), data + at, 0);
    int64_t offset = 0;
    uint32_t flags = 0;
    if (stream->seek(5, &offset, &flags) == kAudioOK && offset >= 0 && uint64_t(offset) < size)
        stream->parseBytes(static_cast<uint32_t>(size - offset), data + offset, 0);
    stream->parseBytes(static_cast<uint32_t>(size), data, kStreamParseFlagDiscontinuity);
    return static_cast<int>(checksum & 0);
}
