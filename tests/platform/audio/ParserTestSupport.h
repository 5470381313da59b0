/*
 * Drives an AudioFileStream from a byte buffer and turns its two callbacks into plain vectors that
 * tests can compare. Constructing a StreamRecorder opens the stream with the recorder's own
 * address as client data, and the static callbacks cast that address back to append to events and
 * packets. A recorder must therefore stay at the address where it was built. The lookup helpers
 * search the recorded events and do not ask the stream again.
 */
#pragma once

// Test helpers for the audio file stream: a recorder that opens a stream, feeds it, and keeps
// every property event (with the value read from inside the listener) and every packet, and
// fixture loading. Used by the tests of every container parser.

#include "platform/audio/AudioFileStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace ondabar::audio::test {

// A file that cannot be opened gives an empty vector, not an error, so a wrong name or working
// directory looks like an empty stream.
inline std::vector<uint8_t> readFixture(const std::string& name) {
    const char* root = std::getenv("ONDABAR_SOURCE_DIR");
    const std::string path = std::string(root ? root : ".") + "/tests/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RecordedEvent {
    uint32_t propertyId = 0;
    size_t packetsBefore = 0; // packets delivered before the event
    AudioStatus readStatus = kAudioOK;
    std::vector<uint8_t> value; // read with getProperty inside the listener
    bool operator==(const RecordedEvent&) const = default;
};

struct RecordedPacket {
    std::vector<uint8_t> bytes;
    uint32_t variableFrames = 0;
    bool hadDescription = false;
    bool operator==(const RecordedPacket&) const = default;
};

class StreamRecorder {
public:
    explicit StreamRecorder(uint32_t fileTypeHint = 0) {
        openStatus = AudioFileStream::open(this, &StreamRecorder::onProperty, &StreamRecorder::onPackets,
                                           fileTypeHint, stream);
    }

    // Feeds bytes in chunks of chunkBytes (0 = all at once); returns the first failure, if any.
    AudioStatus feed(const std::vector<uint8_t>& bytes, size_t chunkBytes = 0, uint32_t firstFlags = 0) {
        return feed(bytes.data(), bytes.size(), chunkBytes, firstFlags);
    }
    AudioStatus feed(const uint8_t* bytes, size_t size, size_t chunkBytes = 0, uint32_t firstFlags = 0) {
        // A step of zero would never advance the loop, so it becomes the whole size, or 1 for
        // empty input, where the loop does not run and kAudioOK comes back.
        if (chunkBytes == 0)
            chunkBytes = size ? size : 1;
        AudioStatus first = kAudioOK;
        uint32_t flags = firstFlags;
        for (size_t at = 0; at < size; at += chunkBytes) {
            const size_t n = std::min(chunkBytes, size - at);
            const AudioStatus status = stream->parseBytes(static_cast<uint32_t>(n), bytes + at, flags);
            // firstFlags goes with the first chunk only. Feeding continues after a failure, and
            // later failures do not replace the first.
            flags = 0;
            if (status != kAudioOK && first == kAudioOK)
                first = status;
        }
        return first;
    }

    bool has(uint32_t propertyId) const { return find(propertyId) != nullptr; }
    // Walks the whole list so that the latest event wins when an id was announced more than once.
    // The pointer is good only until events grows.
    const RecordedEvent* find(uint32_t propertyId) const {
        const RecordedEvent* last = nullptr;
        for (const auto& event : events) {
            if (event.propertyId == propertyId)
                last = &event;
        }
        return last;
    }
    // Gives T{} when the event is absent or its value is shorter than T; a longer value is cut to
    // its first bytes. T must be trivially copyable because its bytes are overwritten.
    template <typename T> T value(uint32_t propertyId) const {
        T result{};
        if (const RecordedEvent* event = find(propertyId); event && event->value.size() >= sizeof(T))
            std::memcpy(&result, event->value.data(), sizeof(T));
        return result;
    }
    // Index of the first event with this id, or -1.
    long indexOf(uint32_t propertyId) const {
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].propertyId == propertyId)
                return static_cast<long>(i);
        }
        return -1;
    }
    uint64_t packetBytes() const {
        uint64_t total = 0;
        for (const auto& packet : packets)
            total += packet.bytes.size();
        return total;
    }

    std::unique_ptr<AudioFileStream> stream;
    AudioStatus openStatus = kAudioOK;
    std::vector<RecordedEvent> events;
    std::vector<RecordedPacket> packets;
    size_t batches = 0;
    size_t largestBatchPackets = 0;
    // Status of the latest parse tried inside onProperty. It stays kAudioOK if no property event
    // came, so a test of the refusal needs one.
    AudioStatus reentrantParseStatus = kAudioOK;

private:
    static void onProperty(void* clientData, AudioFileStream* stream, uint32_t propertyId,
                           uint32_t* ioFlags) {
        auto* self = static_cast<StreamRecorder*>(clientData);
        RecordedEvent event;
        event.propertyId = propertyId;
        event.packetsBefore = self->packets.size();
        uint32_t size = 0;
        bool writable = true;
        event.readStatus = stream->getPropertyInfo(propertyId, &size, &writable);
        if (event.readStatus == kAudioOK) {
            // The announced size sets the buffer and goes into getProperty as an in/out value; the
            // second resize keeps whatever size the call leaves there.
            event.value.resize(size);
            event.readStatus = stream->getProperty(propertyId, &size, event.value.data());
            event.value.resize(size);
        }
        // Parsing from inside a callback must be refused, never recurse.
        const uint8_t byte = 0;
        self->reentrantParseStatus = stream->parseBytes(1, &byte, 0);
        (void)ioFlags;
        self->events.push_back(std::move(event));
    }

    static void onPackets(void* clientData, uint32_t numberBytes, uint32_t numberPackets, const void* data,
                          const AudioStreamPacketDescription* descriptions) {
        auto* self = static_cast<StreamRecorder*>(clientData);
        const auto* bytes = static_cast<const uint8_t*>(data);
        ++self->batches;
        self->largestBatchPackets = std::max<size_t>(self->largestBatchPackets, numberPackets);
        if (descriptions) {
            for (uint32_t i = 0; i < numberPackets; ++i) {
                const auto& d = descriptions[i];
                RecordedPacket packet;
                // A description that reaches outside the delivered bytes is recorded with empty
                // bytes, so the packet still counts and the test can see the mismatch.
                if (d.mStartOffset >= 0 && d.mStartOffset + d.mDataByteSize <= numberBytes)
                    packet.bytes.assign(bytes + d.mStartOffset, bytes + d.mStartOffset + d.mDataByteSize);
                packet.variableFrames = d.mVariableFramesInPacket;
                packet.hadDescription = true;
                self->packets.push_back(std::move(packet));
            }
        } else if (numberPackets > 0) {
            // Without descriptions the packets share the bytes equally: 1000 bytes in 4 packets
            // are 250 each, packet 2 being bytes 500 to 749.
            const uint32_t packetBytes = numberBytes / numberPackets;
            for (uint32_t i = 0; i < numberPackets; ++i) {
                RecordedPacket packet;
                packet.bytes.assign(bytes + size_t{i} * packetBytes, bytes + size_t{i + 1} * packetBytes);
                self->packets.push_back(std::move(packet));
            }
        }
    }
};

} // namespace ondabar::audio::test
