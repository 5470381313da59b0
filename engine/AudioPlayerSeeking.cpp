// Seek requests and carrying them out on the playback thread.

#include "engine/AudioPlayerInternals.h"

#include <cmath>

namespace ondabar {

void RPLAudioPlayer::Internals::seekToTime(double seconds) {
    if (!playingEntry())
        return;
    {
        std::lock_guard guard(seekLock);
        const bool wasPending = seekToTimeWasRequested.load();
        seekToTimeWasRequested.store(true);
        requestedSeekTime.store(seconds);
        if (wasPending)
            return;
        ++seekVersion;
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Internals::processSeekToTime() {
    const auto entry = readingEntry();
    if (!entry)
        return;
    if (seekByTime(entry))
        return;
    const double bitRate = entry->calculatedBitRate();
    if (bitRate == 0.0)
        return;
    const auto playing = playingEntry();
    const auto playingSource = playing ? playing->dataSource() : nullptr;
    if (!playingSource || playingSource->length() <= 0)
        return;
    const auto source = entry->dataSource();
    if (!source)
        return;
    const double duration = player.duration();
    const int64_t sourceLength = source->length();
    // Without a duration, or with a source shorter than two packet bounds, no offset can be
    // computed: the request is dropped.
    if (!(duration > 0) || sourceLength <= 2 * static_cast<int64_t>(entry->packetBufferSize))
        return;
    const double target = requestedSeekTime.load();
    const double fraction = target / duration;
    int64_t offset = static_cast<int64_t>(static_cast<double>(entry->audioDataLengthInBytes()) * fraction +
                                          static_cast<double>(entry->audioDataOffset));
    const int64_t limit = sourceLength - 2 * static_cast<int64_t>(entry->packetBufferSize);
    if (offset > limit)
        offset = limit;
    if (offset < static_cast<int64_t>(entry->audioDataOffset))
        offset = static_cast<int64_t>(entry->audioDataOffset);
    {
        std::lock_guard guard(entry->spinLock);
        entry->seekTime = target;
    }
    if (bitRate > 0 && entry->packetDuration > 0 && audioFileStream) {
        const auto packet = static_cast<int64_t>(std::floor(target / entry->packetDuration));
        int64_t packetByteOffset = 0;
        uint32_t flags = 0;
        const audio::AudioStatus status = audioFileStream->seek(packet, &packetByteOffset, &flags);
        if (status == audio::kAudioOK && (flags & audio::kStreamSeekFlagOffsetIsEstimated) == 0) {
            const double correction =
                static_cast<double>(offset - static_cast<int64_t>(entry->audioDataOffset) -
                                    packetByteOffset) /
                bitRate * -8.0;
            {
                std::lock_guard guard(entry->spinLock);
                entry->seekTime += correction;
            }
            offset = static_cast<int64_t>(entry->audioDataOffset) + packetByteOffset;
        }
    }
    if (audioConverterRef)
        audioConverterRef->reset();
    entry->reset();
    source->seekToOffset(offset);
    waitingForDataAfterSeekFrameCount.store(0);
    setInternalState(RPLAudioPlayerInternalState::WaitingForDataAfterSeek);
    if (audioGraph.load())
        resetPcmBuffers();
}

} // namespace ondabar
