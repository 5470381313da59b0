#pragma once

// The player's items: the upcoming queue (queued, not yet read), the buffering queue (read ahead
// while another item plays), the two current references (the entry being read, the entry being
// played), and the view of them that the render thread reads.
//
// Threads, by group:
// - under the player's mutex (held by every caller): the queues, every change of the current
//   references, the render view's publication and the release of what it replaced;
// - any thread: reading a current reference, under `currentEntryReferencesLock` (a spin lock held
//   for a few loads and stores; every replacement takes it too);
// - the render thread: `renderView`, a plain pointer it may use until its render cycle ends. The
//   view holds the references; replaced views are released by `collectRetired` once no render
//   cycle can use them, never on the render thread, so the render thread never drops the last
//   reference to an entry (or to the data source the entry owns).
//
// Neither queue ever holds the playing entry. Both are first-in-first-out, newest at index 0.

#include "engine/RPLQueueEntry.h"
#include "platform/realtime/RenderRetirement.h"
#include "platform/realtime/SpinLock.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace ondabar {

// What the render thread needs of the items, replaced as a whole on every change.
struct RenderEntryView {
    // The playing entry, then the read-ahead entries oldest first: the order in which their
    // frames lie in the PCM buffer. Empty when nothing plays.
    std::vector<RPLQueueEntryRef> entries;
    // The entry being read, or null.
    const RPLQueueEntry* reading = nullptr;
    // An entry is being read or waits to be read: more audio may still come.
    bool moreToRead = false;
};

class PlayerQueues {
public:
    explicit PlayerQueues(realtime::RenderRetirement& retirement);
    ~PlayerQueues();
    PlayerQueues(const PlayerQueues&) = delete;
    PlayerQueues& operator=(const PlayerQueues&) = delete;

    // ---- Any thread ----
    RPLQueueEntryRef playingEntry() const;
    RPLQueueEntryRef readingEntry() const;
    bool hasReadingEntry() const;

    // ---- Under the player's mutex ----
    void setPlayingEntry(RPLQueueEntryRef entry);
    void setReadingEntry(RPLQueueEntryRef entry);
    void enqueueUpcoming(RPLQueueEntryRef entry);
    RPLQueueEntryRef dequeueUpcoming();
    void enqueueBuffering(RPLQueueEntryRef entry);
    // The oldest read-ahead entry, or null.
    RPLQueueEntryRef dequeueBuffering();
    // Empties both queues; answers the identifiers removed, upcoming then buffering, each in
    // index order (most recent first).
    std::vector<RPLQueueItemId> clear();
    // Puts the read-ahead entries back in front of the upcoming queue, their counters reset and
    // their headers to be parsed again; the oldest comes out first.
    void requeueBufferingEntries();
    const RPLQueue<RPLQueueEntryRef>& upcomingQueue() const { return upcomingQueue_; }
    const RPLQueue<RPLQueueEntryRef>& bufferingQueue() const { return bufferingQueue_; }
    // Upcoming identifiers in index order, then buffering ones.
    std::vector<RPLQueueItemId> pendingQueue() const;
    size_t pendingQueueCount() const { return upcomingQueue_.count() + bufferingQueue_.count(); }
    RPLQueueItemId mostRecentlyQueuedStillPendingItem() const;
    // Releases the views (and entries) no render cycle uses any more. The playback thread, or
    // any thread once the render thread is gone.
    void collectRetired() { retirement_.collect(); }

    // Changes made while a Batch lives reach the render thread together, when the outermost
    // Batch ends: the render thread never sees a step between two (an entry taken out of the
    // buffering queue before it is the playing entry would look like nothing to play).
    class Batch {
    public:
        explicit Batch(PlayerQueues& queues)
            : queues_(queues) {
            ++queues_.batchDepth_;
        }
        ~Batch() {
            if (--queues_.batchDepth_ == 0 && queues_.changedInBatch_)
                queues_.publish();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        PlayerQueues& queues_;
    };

    // ---- Render thread ----
    const RenderEntryView* renderView() const { return published_.load(std::memory_order_seq_cst); }

private:
    void publish();

    realtime::RenderRetirement& retirement_;
    RPLQueue<RPLQueueEntryRef> upcomingQueue_;  // player's mutex
    RPLQueue<RPLQueueEntryRef> bufferingQueue_; // player's mutex
    mutable realtime::SpinLock currentEntryReferencesLock;
    RPLQueueEntryRef currentlyPlayingEntry;       // changed under both locks, read under the spin lock
    RPLQueueEntryRef currentlyReadingEntry;       // changed under both locks, read under the spin lock
    std::shared_ptr<const RenderEntryView> view_; // player's mutex; owns what published_ points at
    std::atomic<const RenderEntryView*> published_{nullptr};
    int batchDepth_ = 0;          // player's mutex
    bool changedInBatch_ = false; // player's mutex
};

} // namespace ondabar
