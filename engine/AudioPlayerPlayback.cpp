// What the player does on its playback thread (PlaybackThread runs it): the scheduling pass, the
// render thread's wake-ups, the end of the thread; pause/resume/stop/dispose, clearing the
// queues, and the release of the audio resources.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

void RPLAudioPlayer::Core::wakeSignalRaised() {
    std::lock_guard lock(playerMutex);
    drainRenderRecordsLocked();
}

void RPLAudioPlayer::Core::threadEnding() {
    seek.clear();
    const auto reading = queues.readingEntry();
    const auto playing = queues.playingEntry();
    const auto readingSource = reading ? reading->dataSource() : nullptr;
    const auto playingSource = playing ? playing->dataSource() : nullptr;
    if (readingSource)
        readingSource->unregisterForEvents();
    if (playingSource)
        playingSource->unregisterForEvents();
    if (readingSource)
        readingSource->setDelegate(nullptr);
    if (playingSource)
        playingSource->setDelegate(nullptr);
    {
        std::lock_guard lock(playerMutex);
        queues.setPlayingEntry(nullptr);
        queues.setReadingEntry(nullptr);
    }
    setInternalState(IS::Disposed);
}

void RPLAudioPlayer::Core::threadEnded() {
    destroyAudioResources();
}

bool RPLAudioPlayer::Core::processRunloop() {
    std::lock_guard lock(playerMutex);
    if (disposeWasRequested())
        return false;
    PlayerQueues::Batch batch(queues);
    // What the render thread observed comes first: it happened before this pass.
    drainRenderRecordsLocked();
    const IS state = player.internalState();
    if (state == IS::Paused)
        return true;

    auto playing = queues.playingEntry();
    auto reading = queues.readingEntry();
    if (state != IS::PendingNext && reading && reading == playing && reading->failed.load() &&
        !queues.upcomingQueue().empty()) {
        // The playing item failed and an item has been queued after it since: it ends (with what
        // it had) and the queue goes on.
        endReadingEntryDataLocked(*reading);
        reading = nullptr;
    }
    if (state == IS::PendingNext) {
        auto entry = queues.dequeueUpcoming();
        setInternalState(IS::WaitingForData);
        setCurrentlyReadingEntryLocked(entry, true, true);
        resetPcmBuffers();
    } else if (seek.isPending() && playing && playing != reading) {
        // Seek restart: the playing item is read again from its start.
        playing->parsedHeader.store(false);
        playing->reset();
        if (reading) {
            if (auto source = reading->dataSource()) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
            }
        }
        if (options.flushQueueOnSeek) {
            setInternalState(IS::WaitingForDataAfterSeek);
            setCurrentlyReadingEntryLocked(playing, true, true);
        } else {
            queues.requeueBufferingEntries();
            setInternalState(IS::WaitingForDataAfterSeek);
            setCurrentlyReadingEntryLocked(playing, true, false);
        }
    } else if (!reading) {
        if (!queues.upcomingQueue().empty()) {
            auto entry = queues.dequeueUpcoming();
            const bool nothingPlaying = playing == nullptr;
            setInternalState(IS::WaitingForData);
            setCurrentlyReadingEntryLocked(entry, nothingPlaying, true);
        } else if (!playing && player.internalState() != IS::Stopped) {
            stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason::EndOfQueue);
        }
    }

    playing = queues.playingEntry();
    reading = queues.readingEntry();
    if (playing && playing->parsedHeader.load() && playing->calculatedBitRate() > 0) {
        const SeekRequest::Pending pending = seek.pending();
        if (pending.requested && reading == playing) {
            processSeekToTimeLocked();
            seek.completeIfUnchanged(pending.version);
        }
        return true;
    }
    if (!playing && seek.isPending())
        seek.clear();
    return true;
}

void RPLAudioPlayer::Core::pause() {
    std::lock_guard lock(playerMutex);
    const IS state = player.internalState();
    if (state == IS::Paused || !isRunningState(state))
        return;
    stateBeforePaused = state;
    setInternalState(IS::Paused);
    if (graph.hasAudioGraph() && graph.stop() != audio::kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    wakeupPlaybackThreadLocked();
}

void RPLAudioPlayer::Core::resume() {
    std::lock_guard lock(playerMutex);
    if (player.internalState() != IS::Paused)
        return;
    setInternalState(stateBeforePaused);
    if (seek.isPending())
        resetPcmBuffers();
    if (graph.hasAudioGraph() && graph.start() != audio::kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    wakeupPlaybackThreadLocked();
}

void RPLAudioPlayer::Core::stop() {
    {
        std::lock_guard lock(playerMutex);
        if (player.internalState() == IS::Stopped)
            return;
        stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason::StopRequested);
        resetPcmBuffers();
        // A title on its way to the main thread is of the item that stops.
        titleMailbox.clear();
        auto self = player.shared_from_this();
        invokeOnPlaybackThread([self] {
            auto& core = *self->core_;
            std::lock_guard taskLock(core.playerMutex);
            PlayerQueues::Batch batch(core.queues);
            if (auto reading = core.queues.readingEntry())
                core.closeAndDetach(reading->dataSource(), true);
            if (auto playing = core.queues.playingEntry())
                core.processFinishPlayingIfAnyAndPlayingNextLocked(playing, nullptr);
            core.clearQueueLocked();
            core.queues.setPlayingEntry(nullptr);
            core.queues.setReadingEntry(nullptr);
            core.seek.clear();
        });
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Core::stopThread() {
    thread.requestStop();
    // The playback thread may wait for the main thread (a hand-off in flight): it goes on.
    mainThread.close();
    thread.waitUntilEnded();
    destroyAudioResources();
    thread.join();
}

void RPLAudioPlayer::Core::dispose() {
    // Comes first because its clean-up task needs a run loop that still accepts tasks.
    stop();
    stopThread();
}

void RPLAudioPlayer::Core::clearQueueLocked() {
    auto* receiver = player.delegate();
    const bool reported = receiver && receiver->respondsToDidCancelQueuedItems();
    std::vector<RPLQueueItemId> items = queues.clear();
    if (!reported || items.empty())
        return;
    RPLAudioPlayer* self = &player;
    playbackThreadQueueMainThreadSyncBlock([self, items = std::move(items)] {
        auto* current = self->delegate();
        if (current && current->respondsToDidCancelQueuedItems())
            current->didCancelQueuedItems(self, items);
    });
}

void RPLAudioPlayer::Core::destroyAudioResources() {
    std::lock_guard lock(playerMutex);
    {
        PlayerQueues::Batch batch(queues);
        if (auto reading = queues.readingEntry()) {
            if (auto source = reading->dataSource()) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
            }
            queues.setReadingEntry(nullptr);
        }
        if (auto playing = queues.playingEntry()) {
            if (auto source = playing->dataSource()) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
            }
            queues.setPlayingEntry(nullptr);
        }
        stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason::ResourcesReleased);
        clearQueueLocked();
    }
    thread.decoder().closeStream();
    thread.decoder().destroyAudioConverter();
    // Waits for the render thread to leave the graph: no render cycle runs after this.
    graph.destroyAudioGraph();
    retirement.collectAll();
}

} // namespace ondabar
