// The data-source events of the reading entry's source (bytes to read, errors, the end of the
// data, in-stream titles, discontinuities), and the probe of the PCM buffer's level that the
// reading source gets. All run on the playback thread, the sources' run-loop thread.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

namespace ondabar {

RPLPlaybackBufferProbe RPLAudioPlayer::Core::playbackBufferProbe() {
    std::weak_ptr<RPLAudioPlayer> weak = player.weak_from_this();
    const double lowWater = options.secondsRequiredToStartPlayingAfterBufferUnderun;
    // Asked on the playback thread, which holds the player while it runs, so this never drops the
    // last reference. The ring buffer's fill level is a lock-free read.
    return [weak, lowWater]() -> std::optional<RPLPlaybackBufferLevel> {
        const auto self = weak.lock();
        if (!self)
            return std::nullopt;
        const auto& core = *self->core_;
        const uint32_t usedFrames = core.pcmBuffer.usedFrameCount();
        return RPLPlaybackBufferLevel{usedFrames / audio::kCanonicalSampleRate, lowWater,
                                      core.roomWaitEndedMs.load(std::memory_order_relaxed)};
    };
}

void RPLAudioPlayer::dataSourceDataAvailable(RPLDataSource* dataSource) {
    auto& core = *core_;
    const auto reading = core.queues.readingEntry();
    const auto source = reading ? reading->dataSource() : nullptr;
    if (!source || source.get() != dataSource)
        return;
    // What the decoder's client judges as the frames come (before the parse that brings them).
    if (!reading->liveSource && source->isLiveStream())
        reading->liveSource = true;
    switch (core.thread.readAndDecode(*source)) {
    case PlaybackThread::Decoded::Nothing:
    case PlaybackThread::Decoded::ReadFailed:
        return;
    case PlaybackThread::Decoded::NoParser:
        core.itemFailed(*reading, RPLAudioPlayerErrorCode::AudioSystemError,
                        "the stream parser could not be opened", false);
        return;
    case PlaybackThread::Decoded::ParseFailed:
        // A read-ahead item's bytes that fail are its own affair until it plays.
        if (const auto playing = core.queues.playingEntry();
            playing && playing->dataSource().get() == dataSource)
            core.itemFailed(*playing, RPLAudioPlayerErrorCode::StreamParseFailed, core.parseFailureReason(),
                            true);
        return;
    case PlaybackThread::Decoded::Parsed:
        break;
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
    if (!reading || reading->dataSource().get() != dataSource)
        return;
    const auto& error = dataSource->error();
    RPLQueueItemFailure failure{RPLAudioPlayerErrorCode::DataSourceError, reading->location,
                                error ? error->reason : std::string("the data source failed"),
                                error && error->isFinal()};
    std::unique_lock lock(core.playerMutex);
    if (reading == core.queues.playingEntry()) {
        core.itemFailed(*reading, std::move(failure));
        // With items after it, the failed item ends and the queue goes on (also when items are
        // queued later: see processRunloop); the last item stays in the error.
        if (core.queues.upcomingQueue().empty())
            return;
    } else if (reading->audioStreamBasicDescription.mFormatID != 0) {
        // A read-ahead item that has audio already plays what it has, as if its data had ended.
        logf("RPLAudioPlayer: %@: %@; its data ends here", failure.item, failure.reason);
    } else {
        // A read-ahead item with nothing to play: the item before it plays to its end, and this
        // one fails when its turn comes.
        logf("RPLAudioPlayer: %@: %@; reported when its turn comes", failure.item, failure.reason);
        reading->pendingFailure = std::move(failure);
    }
    core.endReadingEntryDataLocked(*reading);
    lock.unlock();
    core.processRunloop();
    core.notifyOutputOfAudio();
}

void RPLAudioPlayer::dataSourceConnectionStatusChanged(RPLDataSource* dataSource,
                                                       const RPLConnectionStatus& status) {
    auto& core = *core_;
    const auto reading = core.queues.readingEntry();
    if (!reading || reading->dataSource().get() != dataSource)
        return;
    core.readingSourceStatus = status;
    // A read-ahead item's connection is not what the listener hears; its status is announced once
    // it becomes the playing item.
    if (reading == core.queues.playingEntry())
        core.announceConnectionStatus(reading->queueItemId(), status);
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
    if (core.disposeWasRequested())
        return;
    if (core.seekInsteadOfEnding(reading))
        return;
    // What the decoder and its resampler still hold of the item's last packets goes into the
    // buffer before the item's frame count is fixed.
    core.thread.decoder().drain();
    core.packetTap.streamEnded(readingSource->length() > 0 || readingSource->durationSeconds() > 0);
    const RPLQueueItemId id = reading->queueItemId();
    core.dispatchSyncOnMainThread([this, id] {
        if (auto* receiver = delegate())
            receiver->didFinishBufferingSourceWithQueueItemId(this, id);
    });
    std::unique_lock lock(core.playerMutex);
    if (auto current = core.queues.readingEntry()) {
        // The playing item's data ended before any audio was found in it: an error, not the end
        // of a song. (Checked under the mutex: a read-ahead item may have become the playing one
        // during the wait above.) The last item stays as it is, the player in its error state;
        // with items after it, its data has ended with no frames like any other item's, so it
        // ends and the queue goes on, as when it fails on becoming the playing one.
        const bool playsNothing = current == reading && current == core.queues.playingEntry() &&
                                  core.reportIfPlaysNothingLocked(*current, true);
        if (playsNothing && core.queues.upcomingQueue().count() == 0)
            return;
        core.endReadingEntryDataLocked(*current);
        lock.unlock();
        core.processRunloop();
        // The end of the data may be what an offline output waits for.
        core.notifyOutputOfAudio();
    } else {
        core.closeAndDetach(readingSource, true);
    }
}

// A title of the reading source's bytes: it travels with them (AudioPlayerTitles.cpp), also for
// an item read ahead while another plays.
void RPLAudioPlayer::dataSourceMetadataChanged(RPLDataSource* dataSource, const RPLStreamMetadata& metadata) {
    auto& core = *core_;
    const auto reading = core.queues.readingEntry();
    if (!reading || reading->dataSource().get() != dataSource)
        return;
    core.sourceTitleAnnounced(metadata);
}

// The bytes after a discontinuity are an independent stream (a new encoding, as at an HLS
// discontinuity): the converter first gives out what it still holds of the old stream, so the
// render goes on without a gap, then the parse starts afresh and the format is taken anew.
void RPLAudioPlayer::dataSourceDiscontinuity(RPLDataSource* dataSource) {
    auto& core = *core_;
    const auto reading = core.queues.readingEntry();
    if (!reading || reading->dataSource().get() != dataSource)
        return;
    // Into the ring buffer like any batch, waiting for room (so not under the mutex).
    core.thread.decoder().drain();
    std::lock_guard lock(core.playerMutex);
    core.restartParsingLocked(*reading);
    core.packetTap.formatChanged();
    core.thread.decoder().resetConverter();
}

} // namespace ondabar
