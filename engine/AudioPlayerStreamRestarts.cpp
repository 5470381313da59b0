// Where a data source's stream begins anew: at a discontinuity (the bytes after it are an
// independent stream, as at an HLS discontinuity) and after a seek by time on a source with a
// timeline of its own (an HLS playlist). Both restart the parse with a new stream parser and take
// the format afresh; a discontinuity first lets the converter give out what it still holds of
// the old stream, so the render goes on without a gap. Playback thread only.

#include "engine/AudioPlayerInternals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ondabar {

void RPLAudioPlayer::dataSourceDiscontinuity(RPLDataSource* dataSource) {
    auto& in = *internals_;
    const auto reading = in.readingEntry();
    if (!reading || reading->dataSource().get() != dataSource)
        return;
    // An empty batch ends the converter's input: the decoder and resampler are drained into
    // the ring buffer (waiting for room like any batch).
    if (in.audioConverterRef && reading->parsedHeader.load())
        in.handleAudioPackets(nullptr, 0, 0, nullptr);
    std::lock_guard lock(in.playerMutex);
    in.restartParsingLocked(*reading);
    if (in.audioConverterRef)
        in.audioConverterRef->reset();
}

void RPLAudioPlayer::Internals::restartParsingLocked(RPLQueueEntry& entry) {
    // The next bytes open a new parser; its format and data offset are taken as an entry's
    // first ones are, and the converter is reset or rebuilt for that format.
    audioFileStream.reset();
    entry.parsedHeader.store(false);
    entry.audioStreamBasicDescription = {};
}

bool RPLAudioPlayer::Internals::seekByTime(const RPLQueueEntryRef& entry) {
    const auto source = entry->dataSource();
    if (!source || !(source->durationSeconds() > 0))
        return false;
    const double target = requestedSeekTime.load();
    const double landed = source->seekToTime(target);
    if (landed < 0)
        return true; // the source cannot do it: the request is dropped
    {
        std::lock_guard guard(entry->spinLock);
        entry->seekTime = target;
    }
    // The source starts before the target (a segment's start): the decoded audio up to the
    // target is dropped, so what plays first is the target itself.
    framesToDropAfterSeek.entry = entry;
    framesToDropAfterSeek.frames = static_cast<int64_t>(std::llround(
        std::max(target - landed, 0.0) * audio::canonicalAudioStreamBasicDescription.mSampleRate));
    restartParsingLocked(*entry);
    if (audioConverterRef)
        audioConverterRef->reset();
    entry->reset();
    waitingForDataAfterSeekFrameCount.store(0);
    setInternalState(RPLAudioPlayerInternalState::WaitingForDataAfterSeek);
    if (audioGraph.load())
        resetPcmBuffers();
    return true;
}

uint32_t RPLAudioPlayer::Internals::dropFramesBeforeSeekTarget(const RPLQueueEntry& entry, uint8_t* memory,
                                                               uint32_t end, uint32_t produced) {
    auto& drop = framesToDropAfterSeek;
    if (drop.frames <= 0 || produced == 0)
        return produced;
    if (drop.entry.lock().get() != &entry) {
        drop.frames = 0;
        return produced;
    }
    const auto dropped = static_cast<uint32_t>(std::min<int64_t>(produced, drop.frames));
    drop.frames -= dropped;
    // The frames kept move to where the fill began; the whole span lies in the free region, which
    // the render thread does not read, and may wrap around the buffer's end.
    const uint32_t total = pcmBufferTotalFrameCount;
    const uint32_t frameSize = pcmBufferFrameSizeInBytes;
    const uint32_t kept = produced - dropped;
    for (uint32_t i = 0; i < kept; ++i)
        std::memmove(memory + static_cast<size_t>((end + i) % total) * frameSize,
                     memory + static_cast<size_t>((end + dropped + i) % total) * frameSize, frameSize);
    return kept;
}

} // namespace ondabar
