// The upcoming and buffering queues, the current-entry references and the pending views.

#include "engine/AudioPlayerInternals.h"

#include <utility>

namespace ondabar {

// Hands out a counted reference taken under the spin lock, so the entry stays alive for the caller
// even if another thread replaces it right away.
RPLQueueEntryRef RPLAudioPlayer::Internals::playingEntry() const {
    std::lock_guard guard(currentEntryReferencesLock);
    return currentlyPlayingEntry;
}

RPLQueueEntryRef RPLAudioPlayer::Internals::readingEntry() const {
    std::lock_guard guard(currentEntryReferencesLock);
    return currentlyReadingEntry;
}

void RPLAudioPlayer::Internals::setPlayingEntry(RPLQueueEntryRef entry) {
    // Declared outside the locked scope so that it outlives the guard. Dropping the last reference
    // runs the entry's destructor, which would keep other threads spinning if it happened under
    // the lock.
    RPLQueueEntryRef old;
    {
        std::lock_guard guard(currentEntryReferencesLock);
        old = std::exchange(currentlyPlayingEntry, std::move(entry));
    }
    // `old` is released here, outside the spin lock.
}

void RPLAudioPlayer::Internals::setReadingEntry(RPLQueueEntryRef entry) {
    RPLQueueEntryRef old;
    {
        std::lock_guard guard(currentEntryReferencesLock);
        old = std::exchange(currentlyReadingEntry, std::move(entry));
    }
}

void RPLAudioPlayer::Internals::clearQueue() {
    std::lock_guard lock(playerMutex);
    auto* receiver = player.delegate();
    if (receiver && receiver->respondsToDidCancelQueuedItems()) {
        // The ids are collected before the queues are emptied, upcoming entries first, and travel
        // by value because the event runs later.
        std::vector<RPLQueueItemId> items;
        items.reserve(upcomingQueue.count() + bufferingQueue.count());
        for (const auto& entry : upcomingQueue)
            items.push_back(entry->queueItemId());
        for (const auto& entry : bufferingQueue)
            items.push_back(entry->queueItemId());
        upcomingQueue.removeAllObjects();
        bufferingQueue.removeAllObjects();
        upcomingQueueChanged();
        if (!items.empty()) {
            RPLAudioPlayer* self = &player;
            playbackThreadQueueMainThreadSyncBlock([self, items = std::move(items)] {
                // Asked again on the main thread, as the delegate may have been replaced since the
                // items were removed.
                auto* current = self->delegate();
                if (current && current->respondsToDidCancelQueuedItems())
                    current->didCancelQueuedItems(self, items);
            });
        }
        return;
    }
    bufferingQueue.removeAllObjects();
    upcomingQueue.removeAllObjects();
    upcomingQueueChanged();
}

void RPLAudioPlayer::Internals::requeueBufferingEntries() {
    if (bufferingQueue.empty())
        return;
    // These entries were already read at least in part. Clearing the header flag and resetting
    // them lets each be read afresh from its start when its turn comes again.
    for (const auto& entry : bufferingQueue) {
        entry->parsedHeader.store(false);
        entry->reset();
    }
    upcomingQueue.skipQueueWithQueue(bufferingQueue);
    bufferingQueue.removeAllObjects();
    upcomingQueueChanged();
}

std::vector<RPLQueueItemId> RPLAudioPlayer::pendingQueue() const {
    const auto& in = *internals_;
    std::lock_guard lock(in.playerMutex);
    std::vector<RPLQueueItemId> ids;
    ids.reserve(in.upcomingQueue.count() + in.bufferingQueue.count());
    for (const auto& entry : in.upcomingQueue)
        ids.push_back(entry->queueItemId());
    for (const auto& entry : in.bufferingQueue)
        ids.push_back(entry->queueItemId());
    return ids;
}

uint64_t RPLAudioPlayer::pendingQueueCount() const {
    const auto& in = *internals_;
    // One lock covers both counts, so an entry moving between the queues is neither missed nor
    // counted twice.
    std::lock_guard lock(in.playerMutex);
    return in.upcomingQueue.count() + in.bufferingQueue.count();
}

RPLQueueItemId RPLAudioPlayer::mostRecentlyQueuedStillPendingItem() const {
    const auto& in = *internals_;
    std::lock_guard lock(in.playerMutex);
    // Index 0 holds the newest entry. With A, B and C queued in that order and A already buffered,
    // C is returned. The buffering queue matters only once nothing is upcoming, and an empty id
    // means that nothing is pending.
    if (!in.upcomingQueue.empty())
        return in.upcomingQueue[0]->queueItemId();
    if (!in.bufferingQueue.empty())
        return in.bufferingQueue[0]->queueItemId();
    return {};
}

} // namespace ondabar
