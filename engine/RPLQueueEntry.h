#pragma once

// One item of the player: its data source, the caller's identifier, what the stream parser has
// learned about its format and layout, and the frame counters that tie it to the PCM ring buffer.

#include "datasources/RPLDataSource.h"
#include "engine/RPLAudioPlayerTypes.h"
#include "engine/StreamTitles.h"
#include "platform/audio/AudioTypes.h"
#include "platform/realtime/SpinLock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondabar {

// Threads, by field group:
// - immutable after construction: `serial`;
// - playback thread (the parser's events, the seek paths), read by the scheduling pass and the
//   queries under the player's mutex: the format and layout fields;
// - under `spinLock`, shared by the playback thread and the render thread: the seek time, the
//   frame counters and the frame of the next stream title;
// - playback thread: the stream titles waiting for their first frame (`titleMarks`);
// - atomic: `parsedHeader`, the packet statistics, `endReported` (the render thread's);
// - under their own mutex (the main thread's events read them while the playback thread may still
//   hold the entry): `queueItemId` and `dataSource`, which the render thread never touches.
class RPLQueueEntry {
public:
    RPLQueueEntry(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId);
    static std::shared_ptr<RPLQueueEntry> initWithDataSource(std::shared_ptr<RPLDataSource> dataSource,
                                                             RPLQueueItemId queueItemId) {
        return std::make_shared<RPLQueueEntry>(std::move(dataSource), std::move(queueItemId));
    }

    // framesQueued = framesPlayed = 0, lastFrameQueued = -1 (under spinLock); the end is no
    // longer reported; the waiting stream titles are dropped. The playback thread.
    void reset();
    double calculatedBitRate() const;
    // The item's audio in seconds: a gapless item's valid frames, else what its bytes last at
    // its bit rate (a source with a timeline of its own says itself).
    double duration() const;
    // What the whole decode lasts, priming and padding included, by bytes and bit rate.
    double streamDuration() const;
    // The file says how many priming or padding frames its decode has (they are not played).
    bool isGapless() const { return primingFrames > 0 || remainderFrames > 0; }
    uint64_t audioDataLengthInBytes() const;
    bool isDefinitelyCompatible(const audio::AudioStreamBasicDescription& format) const;
    double progressInFrames() const;
    std::string description() const;

    RPLQueueItemId queueItemId() const;
    void setQueueItemId(RPLQueueItemId id);
    std::shared_ptr<RPLDataSource> dataSource() const;
    void setDataSource(std::shared_ptr<RPLDataSource> dataSource);

    // A number no other entry of the process has, in creation order; the render thread's
    // records name entries by it.
    const uint64_t serial;
    // The item as it was handed to the player (the URL text, or the data source's description),
    // for the messages about it. Set before the entry is queued; immutable from then on.
    std::string location;

    // Guards seekTime, framesQueued, framesPlayed, lastFrameQueued, titleFrame.
    mutable realtime::SpinLock spinLock;
    // Playback thread (parser events, seek paths); read by the scheduling pass under the mutex.
    std::atomic<bool> parsedHeader{false};
    double sampleRate = 0;     // playback thread
    double packetDuration = 0; // playback thread; seconds per packet
    uint64_t audioDataOffset = 0;
    uint64_t audioDataByteCount = 0;
    uint32_t packetBufferSize = 0;
    // The file's gapless figures in source frames (0: it gives none); playback thread.
    int64_t validFrames = 0;
    int32_t primingFrames = 0;
    int32_t remainderFrames = 0;
    double seekTime = 0;          // guarded by spinLock
    int64_t framesQueued = 0;     // guarded by spinLock
    int64_t framesPlayed = 0;     // guarded by spinLock
    int64_t lastFrameQueued = -1; // guarded by spinLock
    // The frame at which the first waiting stream title begins, as the playback thread published
    // it; the render thread hands the title on once it has played that frame and sets -1.
    int64_t titleFrame = -1; // guarded by spinLock
    // The stream titles waiting for their first frame to be played; playback thread.
    StreamTitleMarks titleMarks;
    std::atomic<int32_t> processedPacketsCount{0};
    std::atomic<int32_t> processedPacketsSizeTotal{0};
    // Render thread: the end of this entry has been handed to the playback thread.
    std::atomic<bool> endReported{false};
    // The item's source delivers only in real time (RealTimeSourceJudge); the render callback
    // then starts and resumes it after the short threshold. Written on the playback thread.
    std::atomic<bool> realTimeSource{false};
    // Playback thread: the source has said it is live.
    bool liveSource = false;
    // The player gave up on this item (its failure was reported); once another item is queued
    // after it, its data ends so that the queue goes on. Set on the playback thread.
    std::atomic<bool> failed{false};
    // Playback thread: a read-ahead item whose source failed before it found any audio; the
    // failure is reported when the item's turn comes, so the item before it plays to its end.
    std::optional<RPLQueueItemFailure> pendingFailure;
    // Written on the playback thread under the player mutex; read there.
    audio::AudioStreamBasicDescription audioStreamBasicDescription{};

private:
    mutable std::mutex referencesMutex_; // guards queueItemId_ and dataSource_
    RPLQueueItemId queueItemId_;
    std::shared_ptr<RPLDataSource> dataSource_;
};

using RPLQueueEntryRef = std::shared_ptr<RPLQueueEntry>;

// A first-in-first-out queue: the newest element at index 0, the next to come out at
// the last index.
template <typename T> class RPLQueue {
public:
    void enqueue(T element) { items_.push_front(std::move(element)); }
    void skipQueue(T element) { items_.push_back(std::move(element)); }
    void skipQueueWithQueue(const RPLQueue& other) {
        items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    }
    // Null (a value-initialised T) when empty.
    T dequeue() {
        if (items_.empty())
            return T{};
        T last = std::move(items_.back());
        items_.pop_back();
        return last;
    }
    T peek() const { return items_.empty() ? T{} : items_.back(); }
    size_t count() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void removeAllObjects() { items_.clear(); }
    const T& operator[](size_t index) const { return items_[index]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::deque<T> items_;
};

} // namespace ondabar
