// Entry transitions (reading entry, playing entry, item events) and the data-source events.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

void RPLAudioPlayer::Core::closeAndDetach(const std::shared_ptr<RPLDataSource>& source, bool close) {
    if (!source)
        return;
    source->setDelegate(nullptr);
    source->unregisterForEvents();
    if (close)
        source->close();
}

void RPLAudioPlayer::Core::setCurrentlyReadingEntry(const RPLQueueEntryRef& entry, bool startPlaying,
                                                    bool clearQueueFirst) {
    logInfo("setCurrentlyReadingEntry", entry ? entry->description() : std::string("(null)"));
    if (startPlaying) {
        // Silence the buffer before the new item starts. The render thread may be copying from
        // the sample memory right now, so the memory is not written here: emptying the buffer
        // makes every old frame unreachable, which silences it just the same.
        resetPcmBuffers();
    }
    decoder.closeStream();
    if (auto old = queues.readingEntry())
        closeAndDetach(old->dataSource(), true);
    queues.setReadingEntry(entry);
    if (entry) {
        if (auto source = entry->dataSource()) {
            source->setDelegate(&player);
            source->registerForEvents(runLoop());
            source->seekToOffset(0);
        }
    }
    if (startPlaying) {
        if (clearQueueFirst)
            clearQueue();
        processFinishPlayingIfAnyAndPlayingNext(queues.playingEntry(), entry);
        startAudioGraph();
    } else {
        queues.enqueueBuffering(entry);
    }
}

void RPLAudioPlayer::Core::queueDidFinishPlaying(const RPLQueueItemId& id, double progressSeconds,
                                                 double durationSeconds) {
    RPLAudioPlayer* self = &player;
    playbackThreadQueueMainThreadSyncBlock([self, id, progressSeconds, durationSeconds] {
        if (auto* receiver = self->delegate())
            receiver->didFinishPlayingQueueItemId(self, id, self->stopReason(), progressSeconds,
                                                  durationSeconds);
    });
}

void RPLAudioPlayer::Core::processFinishPlayingIfAnyAndPlayingNext(const RPLQueueEntryRef& finished,
                                                                   const RPLQueueEntryRef& next) {
    if (finished != queues.playingEntry())
        return;
    logInfo("processFinishPlayingIfAnyAndPlayingNext",
            formatf("Finished: %@, Next: %@, buffering.count=%d,upcoming.count=%d",
                    finished ? finished->description() : std::string("nothing"),
                    next ? next->description() : std::string("(null)"),
                    static_cast<int32_t>(queues.bufferingQueue().count()),
                    static_cast<int32_t>(queues.upcomingQueue().count())));
    RPLQueueItemId finishedId;
    double progressSeconds = 0;
    double durationSeconds = 0;
    if (finished) {
        finishedId = finished->queueItemId();
        progressSeconds = finished->progressInFrames() / audio::kCanonicalSampleRate;
        durationSeconds = finished->duration();
    }
    if (next) {
        if (next != finished) {
            {
                std::lock_guard guard(next->spinLock);
                next->seekTime = 0;
            }
            seek.clear();
        }
        queues.setPlayingEntry(next);
        const RPLQueueItemId nextId = next->queueItemId();
        if (finished && finished != next)
            queueDidFinishPlaying(finishedId, progressSeconds, durationSeconds);
        if (next != finished) {
            setInternalState(IS::WaitingForData);
            RPLAudioPlayer* self = &player;
            playbackThreadQueueMainThreadSyncBlock([self, nextId] {
                if (auto* receiver = self->delegate())
                    receiver->didStartPlayingQueueItemId(self, nextId);
            });
        }
    } else {
        queues.setPlayingEntry(nullptr);
        if (finished)
            queueDidFinishPlaying(finishedId, progressSeconds, durationSeconds);
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Core::audioQueueFinishedPlaying(const RPLQueueEntryRef& entry) {
    auto next = queues.dequeueBuffering();
    // The scheduling pass that follows runs as the task processFinishPlayingIfAnyAndPlayingNext
    // queued, between run-loop events: this may run inside a parse (the decoder draining the
    // render records while it waits for room), where a pass could close the parser.
    processFinishPlayingIfAnyAndPlayingNext(entry, next);
}

void RPLAudioPlayer::dataSourceDataAvailable(RPLDataSource* dataSource) {
    auto& core = *core_;
    const auto reading = core.queues.readingEntry();
    const auto source = reading ? reading->dataSource() : nullptr;
    if (!source || source.get() != dataSource)
        return;
    if (!source->hasBytesAvailable())
        return;
    const int32_t count = source->readIntoBuffer(core.readBuffer.data(), core.readBufferSize);
    if (count == 0)
        return;
    if (!core.decoder.hasStream() &&
        core.decoder.openStream(source->audioFileTypeHint()) != audio::kAudioOK) {
        core.unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    if (count < 0) {
        // The read failed: reopen the source where it stands.
        source->seekToOffset(source->position());
        return;
    }
    const audio::AudioStatus status =
        core.decoder.parseBytes(static_cast<uint32_t>(count), core.readBuffer.data());
    if (status != audio::kAudioOK) {
        const auto playing = core.queues.playingEntry();
        if (playing && playing->dataSource().get() == dataSource)
            core.unexpectedError(RPLAudioPlayerErrorCode::StreamParseFailed);
        return;
    }
    // The reading entry was taken away while the parse ran: this source is finished with.
    if (!core.queues.hasReadingEntry()) {
        source->unregisterForEvents();
        source->close();
    }
}

void RPLAudioPlayer::dataSourceErrorOccured(RPLDataSource* dataSource) {
    auto& core = *core_;
    const auto reading = core.queues.readingEntry();
    if (reading && reading->dataSource().get() == dataSource)
        core.unexpectedError(RPLAudioPlayerErrorCode::DataSourceError);
}

void RPLAudioPlayer::dataSourceEof(RPLDataSource* dataSource) {
    auto& core = *core_;
    const auto reading = core.queues.readingEntry();
    const auto readingSource = reading ? reading->dataSource() : nullptr;
    if (!reading || readingSource.get() != dataSource) {
        // A stale source: shut it down quietly. Keep it alive for the length of the call.
        auto keep = dataSource ? dataSource->shared_from_this() : nullptr;
        core.closeAndDetach(keep, true);
        return;
    }
    if (core.disposeWasRequested.load())
        return;
    const RPLQueueItemId id = reading->queueItemId();
    core.dispatchSyncOnMainThread([this, id] {
        if (auto* receiver = delegate())
            receiver->didFinishBufferingSourceWithQueueItemId(this, id);
    });
    std::unique_lock lock(core.playerMutex);
    if (auto current = core.queues.readingEntry()) {
        {
            std::lock_guard guard(current->spinLock);
            current->lastFrameQueued = current->framesQueued;
        }
        core.closeAndDetach(current->dataSource(), true);
        core.queues.setReadingEntry(nullptr);
        lock.unlock();
        core.processRunloop();
        // The end of the data may be what an offline output waits for.
        core.notifyOutputOfAudio();
    } else {
        core.closeAndDetach(readingSource, true);
    }
}

} // namespace ondabar
