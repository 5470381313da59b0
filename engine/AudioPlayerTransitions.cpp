// Entry transitions (reading entry, playing entry, item events) and the data-source events.

#include "engine/AudioPlayerInternals.h"
#include "engine/AudioPlayerPlaysNothing.h"
#include "platform/Log.h"

#include <cstring>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

void RPLAudioPlayer::Internals::closeAndDetach(const std::shared_ptr<RPLDataSource>& source, bool close) {
    if (!source)
        return;
    source->setDelegate(nullptr);
    source->unregisterForEvents();
    if (close)
        source->close();
}

void RPLAudioPlayer::Internals::setCurrentlyReadingEntry(const RPLQueueEntryRef& entry, bool startPlaying,
                                                         bool clearQueueFirst) {
    logInfo("setCurrentlyReadingEntry", entry ? entry->description() : std::string("(null)"));
    if (startPlaying) {
        // Silence the buffer before the new item starts. The render thread may be copying from
        // the sample memory right now, so the memory is not written here: emptying the buffer
        // makes every old frame unreachable, which silences it just the same.
        resetPcmBuffers();
    }
    audioFileStream.reset();
    if (auto old = readingEntry())
        closeAndDetach(old->dataSource(), true);
    setReadingEntry(entry);
    if (entry) {
        if (auto source = entry->dataSource()) {
            source->setDelegate(&player);
            source->setPlaybackBufferProbe(playbackBufferProbe());
            source->registerForEvents(runLoop());
            source->seekToOffset(0);
        }
    }
    if (startPlaying) {
        if (clearQueueFirst)
            clearQueue();
        processFinishPlayingIfAnyAndPlayingNext(playingEntry(), entry);
        startAudioGraph();
    } else {
        bufferingQueue.enqueue(entry);
    }
}

void RPLAudioPlayer::Internals::queueDidFinishPlaying(const RPLQueueItemId& id, double progressSeconds,
                                                      double durationSeconds) {
    RPLAudioPlayer* self = &player;
    playbackThreadQueueMainThreadSyncBlock([self, id, progressSeconds, durationSeconds] {
        if (auto* receiver = self->delegate())
            receiver->didFinishPlayingQueueItemId(self, id, self->stopReason(), progressSeconds,
                                                  durationSeconds);
    });
}

void RPLAudioPlayer::Internals::processFinishPlayingIfAnyAndPlayingNext(const RPLQueueEntryRef& finished,
                                                                        const RPLQueueEntryRef& next) {
    if (finished != playingEntry())
        return;
    logInfo("processFinishPlayingIfAnyAndPlayingNext",
            formatf("Finished: %@, Next: %@, buffering.count=%d,upcoming.count=%d",
                    finished ? finished->description() : std::string("nothing"),
                    next ? next->description() : std::string("(null)"),
                    static_cast<int32_t>(bufferingQueue.count()),
                    static_cast<int32_t>(upcomingQueue.count())));
    RPLQueueItemId finishedId;
    double progressSeconds = 0;
    double durationSeconds = 0;
    if (finished) {
        finishedId = finished->queueItemId();
        progressSeconds = finished->progressInFrames() / 44100.0;
        durationSeconds = finished->duration();
    }
    if (next) {
        if (next != finished) {
            {
                std::lock_guard guard(next->spinLock);
                next->seekTime = 0;
            }
            std::lock_guard guard(seekLock);
            seekToTimeWasRequested.store(false);
        }
        setPlayingEntry(next);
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
            reportIfPlaysNothing(*this, *next);
        }
    } else {
        setPlayingEntry(nullptr);
        if (finished)
            queueDidFinishPlaying(finishedId, progressSeconds, durationSeconds);
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Internals::audioQueueFinishedPlaying(const RPLQueueEntryRef& entry) {
    auto next = bufferingQueue.dequeue();
    // Runs on the render thread. The scheduling pass that follows is left to the playback thread
    // (processFinishPlayingIfAnyAndPlayingNext has queued it): a pass may open the next item's
    // data source, and data sources belong to the playback thread's run loop.
    processFinishPlayingIfAnyAndPlayingNext(entry, next);
}

void RPLAudioPlayer::dataSourceDataAvailable(RPLDataSource* dataSource) {
    auto& in = *internals_;
    const auto reading = in.readingEntry();
    const auto source = reading ? reading->dataSource() : nullptr;
    if (!source || source.get() != dataSource)
        return;
    if (!source->hasBytesAvailable())
        return;
    const int32_t count = source->readIntoBuffer(in.readBuffer.data(), in.readBufferSize);
    if (count == 0)
        return;
    if (!in.audioFileStream) {
        const audio::AudioStatus status = audio::AudioFileStream::open(
            this, &Internals::fileStreamPropertyListener, &Internals::fileStreamPacketsCallback,
            source->audioFileTypeHint(), in.audioFileStream);
        if (status != audio::kAudioOK || !in.audioFileStream) {
            in.audioFileStream.reset();
            in.unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
            return;
        }
    }
    if (count < 0) {
        // The read failed: reopen the source where it stands.
        source->seekToOffset(source->position());
        return;
    }
    const audio::AudioStatus status =
        in.audioFileStream->parseBytes(static_cast<uint32_t>(count), in.readBuffer.data(), 0);
    if (status != audio::kAudioOK) {
        const auto playing = in.playingEntry();
        if (playing && playing->dataSource().get() == dataSource)
            in.unexpectedError(RPLAudioPlayerErrorCode::StreamParseFailed);
        return;
    }
    bool noReadingEntry;
    {
        std::lock_guard guard(in.currentEntryReferencesLock);
        noReadingEntry = in.currentlyReadingEntry == nullptr;
    }
    // The reading entry was taken away while the parse ran: this source is finished with.
    if (noReadingEntry) {
        source->unregisterForEvents();
        source->close();
    }
}

void RPLAudioPlayer::dataSourceErrorOccured(RPLDataSource* dataSource) {
    auto& in = *internals_;
    const auto reading = in.readingEntry();
    if (reading && reading->dataSource().get() == dataSource)
        in.unexpectedError(RPLAudioPlayerErrorCode::DataSourceError);
}

void RPLAudioPlayer::dataSourceEof(RPLDataSource* dataSource) {
    auto& in = *internals_;
    const auto reading = in.readingEntry();
    const auto readingSource = reading ? reading->dataSource() : nullptr;
    if (!reading || readingSource.get() != dataSource) {
        // A stale source: shut it down quietly. Keep it alive for the length of the call.
        auto keep = dataSource ? dataSource->shared_from_this() : nullptr;
        in.closeAndDetach(keep, true);
        return;
    }
    if (in.disposeWasRequested.load())
        return;
    const RPLQueueItemId id = reading->queueItemId();
    in.dispatchSyncOnMainThread([this, id] {
        if (auto* receiver = delegate())
            receiver->didFinishBufferingSourceWithQueueItemId(this, id);
    });
    std::unique_lock lock(in.playerMutex);
    if (auto current = in.readingEntry()) {
        // The playing item's data ended before any audio was found in it: an error, not the end
        // of a song. (Checked under the mutex: a read-ahead item may have become the playing one
        // during the wait above.)
        if (current == reading && current == in.playingEntry() && reportIfPlaysNothing(in, *current, true))
            return;
        {
            std::lock_guard guard(current->spinLock);
            current->lastFrameQueued = current->framesQueued;
        }
        in.closeAndDetach(current->dataSource(), true);
        in.setReadingEntry(nullptr);
        lock.unlock();
        in.processRunloop();
    } else {
        in.closeAndDetach(readingSource, true);
    }
}

} // namespace ondabar
