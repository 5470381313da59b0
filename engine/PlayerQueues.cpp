#include "engine/PlayerQueues.h"

#include "platform/realtime/RenderThreadCheck.h"

#include <mutex>
#include <utility>

namespace ondabar {

PlayerQueues::PlayerQueues(realtime::RenderRetirement& retirement)
    : retirement_(retirement) {
    publish();
}

PlayerQueues::~PlayerQueues() {
    // Cleared before the members are destroyed, so that `renderView` answers null rather than the
    // address of a view that `view_` is about to let go.
    published_.store(nullptr);
}

RPLQueueEntryRef PlayerQueues::playingEntry() const {
    std::lock_guard guard(currentEntryReferencesLock);
    return currentlyPlayingEntry;
}

RPLQueueEntryRef PlayerQueues::readingEntry() const {
    std::lock_guard guard(currentEntryReferencesLock);
    return currentlyReadingEntry;
}

bool PlayerQueues::hasReadingEntry() const {
    std::lock_guard guard(currentEntryReferencesLock);
    return currentlyReadingEntry != nullptr;
}

void PlayerQueues::setPlayingEntry(RPLQueueEntryRef entry) {
    RPLQueueEntryRef old;
    {
        std::lock_guard guard(currentEntryReferencesLock);
        old = std::exchange(currentlyPlayingEntry, std::move(entry));
    }
    // Must come after the block: `publish` takes the same spin lock to copy both references.
    publish();
    // `old` is released here, outside the spin lock; the render thread holds it through its view.
}

void PlayerQueues::setReadingEntry(RPLQueueEntryRef entry) {
    RPLQueueEntryRef old;
    {
        std::lock_guard guard(currentEntryReferencesLock);
        old = std::exchange(currentlyReadingEntry, std::move(entry));
    }
    publish();
}

void PlayerQueues::enqueueUpcoming(RPLQueueEntryRef entry) {
    upcomingQueue_.enqueue(std::move(entry));
    publish();
}

RPLQueueEntryRef PlayerQueues::dequeueUpcoming() {
    auto entry = upcomingQueue_.dequeue();
    publish();
    return entry;
}

void PlayerQueues::enqueueBuffering(RPLQueueEntryRef entry) {
    bufferingQueue_.enqueue(std::move(entry));
    publish();
}

RPLQueueEntryRef PlayerQueues::dequeueBuffering() {
    auto entry = bufferingQueue_.dequeue();
    publish();
    return entry;
}

// The playing and reading entries stay; only the queues are emptied, with a single publication for
// both.
std::vector<RPLQueueItemId> PlayerQueues::clear() {
    std::vector<RPLQueueItemId> removed;
    removed.reserve(upcomingQueue_.count() + bufferingQueue_.count());
    for (const auto& entry : upcomingQueue_)
        removed.push_back(entry->queueItemId());
    for (const auto& entry : bufferingQueue_)
        removed.push_back(entry->queueItemId());
    upcomingQueue_.removeAllObjects();
    bufferingQueue_.removeAllObjects();
    publish();
    return removed;
}

void PlayerQueues::requeueBufferingEntries() {
    if (bufferingQueue_.empty())
        return;
    for (const auto& entry : bufferingQueue_) {
        entry->parsedHeader.store(false);
        entry->reset();
    }
    // With upcoming [U2, U1] and buffering [B2, B1], entries then come out as B1, B2, U1, U2.
    upcomingQueue_.skipQueueWithQueue(bufferingQueue_);
    bufferingQueue_.removeAllObjects();
    publish();
}

std::vector<RPLQueueItemId> PlayerQueues::pendingQueue() const {
    std::vector<RPLQueueItemId> ids;
    ids.reserve(pendingQueueCount());
    for (const auto& entry : upcomingQueue_)
        ids.push_back(entry->queueItemId());
    for (const auto& entry : bufferingQueue_)
        ids.push_back(entry->queueItemId());
    return ids;
}

RPLQueueItemId PlayerQueues::mostRecentlyQueuedStillPendingItem() const {
    // The buffering queue counts only when nothing is upcoming; with both empty the answer is a
    // default-constructed identifier.
    if (!upcomingQueue_.empty())
        return upcomingQueue_[0]->queueItemId();
    if (!bufferingQueue_.empty())
        return bufferingQueue_[0]->queueItemId();
    return {};
}

void PlayerQueues::publish() {
    realtime::assertNotInRenderPath("PlayerQueues::publish");
    // A Batch lowers the depth to 0 before it calls here, so its own call gets past this test.
    if (batchDepth_ > 0) {
        changedInBatch_ = true;
        return;
    }
    changedInBatch_ = false;
    auto view = std::make_shared<RenderEntryView>();
    RPLQueueEntryRef playing;
    RPLQueueEntryRef reading;
    {
        std::lock_guard guard(currentEntryReferencesLock);
        playing = currentlyPlayingEntry;
        reading = currentlyReadingEntry;
    }
    // Without a playing entry the list stays empty, even if entries were read ahead. With A
    // playing and buffering [C, B], the loop takes index 1, then 0, giving A, B, C.
    if (playing) {
        view->entries.reserve(1 + bufferingQueue_.count());
        view->entries.push_back(playing);
        // Oldest first: the buffering queue comes out at its last index.
        for (size_t i = bufferingQueue_.count(); i-- > 0;)
            view->entries.push_back(bufferingQueue_[i]);
    }
    // Compared with the entries only, never followed: it is one of them or none of them.
    view->reading = reading.get();
    view->moreToRead = reading != nullptr || !upcomingQueue_.empty();
    std::shared_ptr<const RenderEntryView> next = std::move(view);
    // The new pointer goes out before the old view is retired, so that a later load cannot return
    // the retired one. Moving `next` into `view_` keeps the view's address, so the published
    // pointer stays valid.
    published_.store(next.get(), std::memory_order_seq_cst);
    retirement_.retire(std::exchange(view_, std::move(next)));
}

} // namespace ondabar
