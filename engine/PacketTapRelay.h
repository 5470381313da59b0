#pragma once

// The player's side of its packet tap (RPLPacketTap.h): which tap is set, what the stream being
// read is (its item, whether it began at the resource's start, the title it last announced), and
// what the tap has been told of it. A tap set while an item is being read hears of that stream
// from its next packets on: that it began (mid-way), its title and its format.
//
// Threads: `setTap` and `tap` from any thread; the others on the playback thread. One mutex of
// its own guards everything and is held while the tap is called (a tap's calls are short, and it
// never calls back); it is taken with no lock of the player held, or inside `playerMutex`.

#include "engine/RPLPacketTap.h"

#include <memory>
#include <mutex>
#include <string>

namespace ondabar {

namespace audio {
class AudioFileStream;
}

class PacketTapRelay {
public:
    void setTap(std::shared_ptr<RPLPacketTap> tap);
    std::shared_ptr<RPLPacketTap> tap() const;

    // ---- Playback thread ----
    // A new item is read from its first byte (the stream being read, if any, ends unfinished).
    void streamBegan(const RPLQueueItemId& queueItemId);
    // The item is read again from elsewhere (a seek): its stream ends unfinished and a new one,
    // not at the start, follows.
    void streamRestarted();
    // The next packets may have a new format (a discontinuity): it is told again before them.
    void formatChanged();
    // A batch from `stream`'s parser. `finiteResource`: the item's resource has a known length.
    void packets(audio::AudioFileStream* stream, bool finiteResource, std::span<const uint8_t> bytes,
                 uint32_t packetCount, const audio::AudioStreamPacketDescription* descriptions);
    // The stream's title from the next packets on.
    void title(const std::string& title);
    // The stream's data ended; `complete` when at the end of its resource.
    void streamEnded(bool complete);

private:
    void endStreamLocked(bool complete);

    mutable std::mutex mutex_;
    std::shared_ptr<RPLPacketTap> tap_;
    // The stream being read.
    bool streamOpen_ = false;
    RPLQueueItemId queueItemId_;
    bool beganAtStart_ = false; // read from the resource's first byte
    bool packetsSeen_ = false;  // packets of it went by (with or without a tap)
    bool titleKnown_ = false;
    std::string title_;
    // What the tap of generation `toldGeneration_` (the one last called) knows of it; a new tap
    // is a new generation (compared by number, so the relay never keeps a tap taken off it).
    uint64_t tapGeneration_ = 0;
    uint64_t toldGeneration_ = 0;
    bool streamTold_ = false;
    bool formatTold_ = false;
};

} // namespace ondabar
