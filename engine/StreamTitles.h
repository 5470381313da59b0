#pragma once

// Stream titles on their way from the bytes to the main thread, bounded at every step.
//
// A title is found where its bytes are decoded (an ICY block's position in the stream, an HLS
// segment's ID3 tag, a chained Ogg stream's comment header) and becomes a mark: the item's frame
// at which it begins. The item keeps its marks (StreamTitleMarks) until the render thread has
// played that frame, then the playback thread hands the title to the main thread through a
// mailbox (StreamTitleMailbox) that holds only the latest one and delivers a few a second.

#include "engine/RPLAudioPlayerTypes.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace ondabar {

// A title and the frame of its item (counted as the item's played frames are) at which it begins.
struct StreamTitleMark {
    int64_t frame = 0;
    std::string title;
};

// The titles of one item that wait for their first frame to be played, in frame order. Kept
// small whatever the stream does: a title that begins within kCoalesceFrames of the last waiting
// one replaces that one's title and keeps its frame (the earlier title would be heard for less
// than that, and the later one is announced at most that early); a title equal to the one before
// it (waiting, or the last taken) is not kept; at most kCapacity wait, a further one replacing
// the last one's title.
//
// Threads: the playback thread only.
class StreamTitleMarks {
public:
    static constexpr int64_t kCoalesceFrames = 2205; // 50 ms at 44.1 kHz
    static constexpr size_t kCapacity = 256;

    // A title that begins at `frame` (at or after every frame added before).
    void add(int64_t frame, std::string title);
    // The latest title whose first frame has been played (its frame is below `playedFrames`),
    // removed with every title before it; nothing when none is due.
    std::optional<StreamTitleMark> takeDue(int64_t playedFrames);
    // The frame of the first waiting title, -1 when none waits.
    int64_t nextFrame() const { return marks_.empty() ? -1 : marks_.front().frame; }
    size_t size() const { return marks_.size(); }
    // Drops the waiting titles (their frames are no longer where the audio is: a seek, a
    // flush). The last title taken stays the one a repeat is compared with.
    void clear() { marks_.clear(); }

private:
    std::deque<StreamTitleMark> marks_;
    std::string lastTaken_; // empty at first: an item starts without a title
};

// One title on its way to the main thread: the item it belongs to (its entry's serial and the
// caller's identifier) and the title.
struct StreamTitleAnnouncement {
    uint64_t entrySerial = 0;
    RPLQueueItemId queueItemId;
    RPLStreamTitle title;
};

// The hand-off of titles to the main thread: only the latest waits, and deliveries are at least
// kMinimumIntervalMs apart. The producer offers a title and is told whether, and after how long,
// to post a delivery; a delivery takes what waits by then. So at most one delivery is on its way
// at any time and a title offered meanwhile replaces the waiting one.
//
// Threads: `offer` on the producer's thread (the playback thread), `take` on the main thread,
// `clear` anywhere; the fields are guarded by the mailbox's own mutex, held for a few moves.
class StreamTitleMailbox {
public:
    static constexpr uint64_t kMinimumIntervalMs = 250;

    // Puts `announcement` in the mailbox in place of what waits. Answers the delay in
    // milliseconds after which the caller posts one delivery (0: at once), or nothing when a
    // delivery is already on its way (it will take this one).
    std::optional<uint64_t> offer(StreamTitleAnnouncement announcement, uint64_t nowMs);
    // The delivery: what waits, if anything (a clear may have taken it). After this a new offer
    // schedules the next delivery.
    std::optional<StreamTitleAnnouncement> take(uint64_t nowMs);
    // Drops what waits (a stop: nothing stale is announced).
    void clear();

private:
    std::mutex mutex_;
    std::optional<StreamTitleAnnouncement> waiting_; // guarded by mutex_
    bool deliveryScheduled_ = false;                 // guarded by mutex_
    std::optional<uint64_t> lastDeliveryMs_;         // guarded by mutex_
};

} // namespace ondabar
