#pragma once

// A listener to the compressed audio the player reads: each stream's format and packets exactly
// as the parser hands them (after an ICY stream's metadata blocks were taken out, after an HLS
// segment was demuxed), in stream order, with the items they belong to and the titles their
// streams announce. A recorder of what plays is one (recording/StreamRecorder.h).
//
// Thread contract: every call runs on the player's playback thread, one at a time, in the order
// the bytes were read. A tap must not block there (no file I/O: hand the bytes to a thread of its
// own) and must not call the player's `setPacketTap` from inside a call.

#include "engine/RPLAudioPlayerTypes.h"
#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <span>
#include <string>

namespace ondabar {

class RPLPacketTap {
public:
    virtual ~RPLPacketTap() = default;

    // The packets that follow belong to `queueItemId` and begin a stream of their own: a new
    // item, or the data after a seek. `atStart`: they begin at the first byte of a resource of
    // known length, so nothing of it came before (false for a live stream joined as it plays, a
    // seek, and a tap set while the item was already being read).
    virtual void tapStreamBegan(const RPLQueueItemId& queueItemId, bool atStart) = 0;
    // The format of the packets that follow, before the first of them and again after a
    // discontinuity: the data format, the container's file type code and the magic cookie (an
    // AAC stream's AudioSpecificConfig; empty when the stream has none).
    virtual void tapFormat(const audio::AudioStreamBasicDescription& format, uint32_t fileType,
                           std::span<const uint8_t> cookie) = 0;
    // A batch of whole packets. `descriptions` has one entry per packet (offsets into `bytes`),
    // or is null for packets of constant size.
    virtual void tapPackets(std::span<const uint8_t> bytes, uint32_t packetCount,
                            const audio::AudioStreamPacketDescription* descriptions) = 0;
    // The stream announced a title (UTF-8; empty when it cleared it); it applies to the packets
    // that follow.
    virtual void tapTitle(const std::string& title) = 0;
    // The stream's packets end here. `complete`: it ended at the end of its resource (a file or
    // song read to its last byte); false for a stream left for another item, a seek or a stop.
    virtual void tapStreamEnded(bool complete) = 0;
};

} // namespace ondabar
