// Entry transitions: the reading entry, the playing entry, the item events, and items that can
// play nothing.

#include "engine/AudioPlayerCore.h"
#include "platform/Clock.h"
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

void RPLAudioPlayer::Core::setCurrentlyReadingEntryLocked(const RPLQueueEntryRef& entry, bool startPlaying,
                                                          bool clearQueueFirst) {
    logInfo("setCurrentlyReadingEntry", entry ? entry->description() : std::string("(null)"));
    if (startPlaying) {
        // Silence the buffer before the new item starts. The render thread may be copying from
        // the sample memory right now, so the memory is not written here: emptying the buffer
        // makes every old frame unreachable, which silences it just the same.
        resetPcmBuffers();
    }
    thread.decoder().closeStream();
    // Frames still to drop before a seek's target, and titles of bytes not yet parsed, belong to
    // the entry read until now.
    thread.decoder().dropDecodedFrames(0);
    sourceTitles.clear();
    if (auto old = queues.readingEntry())
        closeAndDetach(old->dataSource(), true);
    readingSourceStatus.reset();
    realTimeJudge.reset(monotonicMs());
    queues.setReadingEntry(entry);
    if (entry && entry->dataSource())
        packetTap.streamBegan(entry->queueItemId());
    else
        packetTap.streamEnded(false);
    if (entry) {
        if (auto source = entry->dataSource()) {
            source->setDelegate(&player);
            source->setPlaybackBufferProbe(playbackBufferProbe());
            source->registerForEvents(thread.runLoop());
            source->seekToOffset(0);
        } else if (!startPlaying) {
            // Nothing can read an entry without a source: its data has ended at once, with no
            // frames, and it fails when its turn comes. It must not stay the reading entry, or
            // the items before it would wait for audio from it.
            {
                std::lock_guard guard(entry->spinLock);
                entry->lastFrameQueued = 0;
            }
            queues.setReadingEntry(nullptr);
        }
    }
    if (startPlaying) {
        if (clearQueueFirst)
            clearQueueLocked();
        processFinishPlayingIfAnyAndPlayingNextLocked(queues.playingEntry(), entry);
        startAudioGraphLocked();
    } else {
        queues.enqueueBuffering(entry);
    }
}

void RPLAudioPlayer::Core::queueDidFinishPlaying(const RPLQueueItemId& id, double progressSeconds,
                                                 double durationSeconds) {
    auto self = player.weak_from_this().lock();
    if (!self)
        return;
    invokeOnPlaybackThread([self, id, progressSeconds, durationSeconds] {
        auto& core = *self->core_;
        if (core.disposeWasRequested())
            return;
        // The event says why the item stopped playing. Whether the queue goes on or the output
        // stops at its end is the scheduling pass's decision, so one runs first: the event then
        // carries its outcome (EndOfQueue after the last item, NotStopped when another follows,
        // StopRequested after a stop) however the item's end reached this thread.
        core.processRunloop();
        const RPLAudioPlayerStopReason reason = core.stateMachine.stopReason();
        RPLAudioPlayer* owner = self.get();
        core.dispatchSyncOnMainThread([owner, id, reason, progressSeconds, durationSeconds] {
            if (auto* receiver = owner->delegate())
                receiver->didFinishPlayingQueueItemId(owner, id, reason, progressSeconds, durationSeconds);
        });
    });
}

void RPLAudioPlayer::Core::processFinishPlayingIfAnyAndPlayingNextLocked(const RPLQueueEntryRef& finished,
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
            // A read-ahead item that is connecting or retrying says so now that it is heard.
            if (next == queues.readingEntry() && readingSourceStatus)
                announceConnectionStatus(nextId, *readingSourceStatus);
            reportIfPlaysNothingLocked(*next);
        }
    } else {
        queues.setPlayingEntry(nullptr);
        if (finished)
            queueDidFinishPlaying(finishedId, progressSeconds, durationSeconds);
    }
    wakeupPlaybackThreadLocked();
}

bool RPLAudioPlayer::Core::reportIfPlaysNothingLocked(RPLQueueEntry& entry, bool dataEnded) {
    if (entry.pendingFailure) {
        itemFailed(entry, std::move(*entry.pendingFailure));
        entry.pendingFailure.reset();
        return true;
    }
    const auto source = entry.dataSource();
    if (!source) {
        // Only a URL whose scheme no source reads gets no source (the factory reads every other).
        const std::string scheme = RPLURL::fromString(entry.location).scheme();
        itemFailed(entry, RPLAudioPlayerErrorCode::DataSourceError,
                   scheme.empty() ? std::string("nothing can read it")
                                  : "unsupported URL scheme \"" + scheme + "\"",
                   true);
        return true;
    }
    if (!dataEnded) {
        std::lock_guard guard(entry.spinLock);
        dataEnded = entry.lastFrameQueued >= 0;
    }
    if (dataEnded && entry.audioStreamBasicDescription.mFormatID == 0) {
        const std::string type = source->contentType();
        const bool isFile = RPLURL::fromString(entry.location).scheme() == "file";
        itemFailed(entry, RPLAudioPlayerErrorCode::StreamParseFailed,
                   !type.empty() ? "not an audio stream (" + type + ")"
                   : isFile      ? std::string("not an audio file")
                                 : std::string("not an audio stream"),
                   true);
        return true;
    }
    return false;
}

void RPLAudioPlayer::Core::endReadingEntryDataLocked(RPLQueueEntry& entry) {
    {
        std::lock_guard guard(entry.spinLock);
        entry.lastFrameQueued = entry.framesQueued;
    }
    closeAndDetach(entry.dataSource(), true);
    if (queues.readingEntry().get() == &entry)
        queues.setReadingEntry(nullptr);
}

void RPLAudioPlayer::Core::audioQueueFinishedPlayingLocked(const RPLQueueEntryRef& entry) {
    auto next = queues.dequeueBuffering();
    // The scheduling pass that follows runs as the task processFinishPlayingIfAnyAndPlayingNext
    // queued, between run-loop events: this may run inside a parse (the decoder draining the
    // render records while it waits for room), where a pass could close the parser.
    processFinishPlayingIfAnyAndPlayingNextLocked(entry, next);
}

} // namespace ondabar
