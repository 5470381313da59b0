// The data-source events of the reading entry's source (bytes to read, errors, the end of the
// data, in-stream titles, discontinuities), and the probe of the PCM buffer's level that the
// reading source gets. All run on the playback thread, the sources' run-loop thread.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <algorithm>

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
        const auto& core = self->core();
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
    if (!source->hasBytesAvailable())
        return;
    // A recorder cuts its files where a title's audio begins: the titles announced during the read
    // come back with their place in it.
    core.packetTap.beginRead(source->position());
    const int32_t count = source->readIntoBuffer(core.readBuffer.data(), core.readBufferSize);
    auto titles = core.packetTap.endRead();
    if (count == 0)
        return;
    if (!reading->liveSource && source->isLiveStream())
        reading->liveSource = true;
    // Only a stream of known length is one file whose gapless figures describe all of it; the
    // tag at the start of an endless stream describes a file it once began with.
    if (!core.decoder.hasStream() &&
        core.decoder.openStream(source->audioFileTypeHint(), source->length() > 0) != audio::kAudioOK) {
        core.itemFailed(*reading, RPLAudioPlayerErrorCode::AudioSystemError,
                        "the stream parser could not be opened", false);
        return;
    }
    if (count < 0) {
        // The read failed: reopen the source where it stands.
        source->seekToOffset(source->position());
        return;
    }
    // The bytes before each title are parsed first, then the tap hears the title.
    audio::AudioStatus status = audio::kAudioOK;
    uint32_t parsed = 0;
    const auto parseUpTo = [&](uint32_t end) {
        if (status == audio::kAudioOK && end > parsed)
            status = core.decoder.parseBytes(end - parsed, core.readBuffer.data() + parsed);
        parsed = std::max(parsed, end);
    };
    for (const auto& [bytesBefore, title] : titles) {
        parseUpTo(static_cast<uint32_t>(std::clamp<int64_t>(bytesBefore, 0, count)));
        core.packetTap.title(title);
    }
    parseUpTo(static_cast<uint32_t>(count));
    if (status != audio::kAudioOK) {
        const auto playing = core.queues.playingEntry();
        if (playing && playing->dataSource().get() == dataSource)
            core.itemFailed(*playing, RPLAudioPlayerErrorCode::StreamParseFailed, core.parseFailureReason(),
                            true);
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
    if (core.disposeWasRequested.load())
        return;
    if (core.seekInsteadOfEnding(reading))
        return;
    // What the decoder and its resampler still hold of the item's last packets goes into the
    // buffer before the item's frame count is fixed.
    core.decoder.drain();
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

// Titles of a read-ahead item's source are not the playing item's and are dropped; a live stream
// is read and played as one item.
void RPLAudioPlayer::dataSourceMetadataChanged(RPLDataSource* dataSource, const RPLStreamMetadata& metadata) {
    auto& core = *core_;
    if (const auto reading = core.queues.readingEntry(); reading && reading->dataSource().get() == dataSource)
        core.packetTap.title(metadata.title, metadata.audioOffset);
    const auto playing = core.queues.playingEntry();
    if (!playing || playing->dataSource().get() != dataSource)
        return;
    auto self = weak_from_this().lock();
    if (!self)
        return;
    core.logInfo("dataSourceMetadataChanged", metadata.title);
    postToMainThread([self, id = playing->queueItemId(), title = metadata.title] {
        auto* receiver = self->delegate();
        if (receiver && receiver->respondsToStreamTitleChanged())
            receiver->streamTitleChanged(self.get(), id, title);
    });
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
    core.decoder.drain();
    std::lock_guard lock(core.playerMutex);
    core.restartParsingLocked(*reading);
    core.packetTap.formatChanged();
    core.decoder.resetConverter();
}

} // namespace ondabar
