#pragma once

// What the push-parser fuzz targets share: the listener pair that checks what the parser delivers
// (every announced property readable, every packet description inside its batch, constant-size
// packets that divide their batch) and the ways of feeding it (in chunks, again from where a seek
// leads, once more after a discontinuity). A broken promise traps, so the fuzzer reports it.

#include "platform/audio/AudioFileStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace ondabar::fuzzing {

// The client data of the checking listeners. `alsoRead`: properties read (into a small buffer)
// at every property event, announced or not, to try reads in every parser state.
struct CheckingSink {
    uint64_t checksum = 0;
    std::span<const uint32_t> alsoRead;
};

inline void checkProperty(void* clientData, audio::AudioFileStream* stream, uint32_t propertyId, uint32_t*) {
    auto* sink = static_cast<CheckingSink*>(clientData);
    uint32_t size = 0;
    bool writable = false;
    if (stream->getPropertyInfo(propertyId, &size, &writable) != audio::kAudioOK)
        __builtin_trap(); // an announced property must be readable
    std::vector<uint8_t> value(size);
    if (stream->getProperty(propertyId, &size, value.data()) != audio::kAudioOK)
        __builtin_trap();
    for (uint8_t byte : value)
        sink->checksum += byte;
    for (uint32_t id : sink->alsoRead) {
        uint8_t small[8];
        uint32_t smallSize = sizeof small;
        stream->getProperty(id, &smallSize, small);
    }
}

inline void checkPackets(void* clientData, uint32_t numberBytes, uint32_t numberPackets, const void* data,
                         const audio::AudioStreamPacketDescription* descriptions) {
    auto* sink = static_cast<CheckingSink*>(clientData);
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

// Feeds `data` in chunks of `chunkBytes`; with `stopAtError`, stops at the first chunk the parser
// refuses. The status of the last chunk fed.
inline audio::AudioStatus feedInChunks(audio::AudioFileStream& stream, const uint8_t* data, size_t size,
                                       size_t chunkBytes, bool stopAtError = false) {
    audio::AudioStatus status = audio::kAudioOK;
    for (size_t at = 0; at < size; at += chunkBytes) {
        status = stream.parseBytes(static_cast<uint32_t>(std::min(chunkBytes, size - at)), data + at, 0);
        if (stopAtError && status != audio::kAudioOK)
            break;
    }
    return status;
}

// After the input: seeks to each of `packets` and, where the seek lands inside the input, feeds
// the rest of it from there; then feeds the whole input once more after a discontinuity.
inline void seekAndFeedAgain(audio::AudioFileStream& stream, const uint8_t* data, size_t size,
                             std::initializer_list<int64_t> packets) {
    for (const int64_t packet : packets) {
        int64_t offset = 0;
        uint32_t flags = 0;
        if (stream.seek(packet, &offset, &flags) == audio::kAudioOK && offset >= 0 &&
            uint64_t(offset) < size) {
            const size_t from = static_cast<size_t>(offset);
            stream.parseBytes(static_cast<uint32_t>(size - from), data + from, 0);
        }
    }
    stream.parseBytes(static_cast<uint32_t>(size), data, audio::kStreamParseFlagDiscontinuity);
}

} // namespace ondabar::fuzzing
