// Seek requests and carrying them out on the playback thread: by bytes (the share of the audio
// data the time is of the duration, or the parser's packet table), or by time on a source with a
// timeline of its own.

#include "engine/AudioPlayerCore.h"

#include <algorithm>
#include <cmath>

namespace ondabar {

void RPLAudioPlayer::Core::seekToTime(double seconds) {
    if (!queues.playingEntry())
        return;
    if (seek.request(seconds))
        wakeupPlaybackThread();
}

bool RPLAudioPlayer::Core::seekPendingWithBitRate() const {
    if (!seek.isPending())
        return false;
    const auto playing = queues.playingEntry();
    return playing && playing->calculatedBitRate() > 0.0;
}

void RPLAudioPlayer::Core::processSeekToTime() {
    const auto entry = queues.readingEntry();
    if (!entry)
        return;
    if (seekByTime(entry))
        return;
    const auto playing = queues.playingEntry();
    const auto playingSource = playing ? playing->dataSource() : nullptr;
    const auto source = entry->dataSource();
    if (!playingSource || playingSource->length() <= 0 || !source)
        return;
    SeekInputs inputs;
    inputs.requestedSeekTime = seek.requestedSeekTime();
    inputs.duration = player.duration();
    inputs.audioDataLengthInBytes = entry->audioDataLengthInBytes();
    inputs.audioDataOffset = entry->audioDataOffset;
    inputs.sourceLength = source->length();
    inputs.packetBufferSize = entry->packetBufferSize;
    inputs.calculatedBitRate = entry->calculatedBitRate();
    inputs.packetDuration = entry->packetDuration;
    const auto target = seekTargetFor(inputs, [this](int64_t packet, int64_t* offset, uint32_t* flags) {
        return decoder.seek(packet, offset, flags);
    });
    if (!target)
        return;
    {
        std::lock_guard guard(entry->spinLock);
        entry->seekTime = target->seekTime;
    }
    decoder.resetConverter();
    entry->reset();
    source->seekToOffset(target->byteOffset);
    stateMachine.waitingForDataAfterSeekFrameCount().store(0);
    setInternalState(RPLAudioPlayerInternalState::WaitingForDataAfterSeek);
    if (graph.hasAudioGraph())
        resetPcmBuffers();
}

bool RPLAudioPlayer::Core::seekByTime(const RPLQueueEntryRef& entry) {
    const auto source = entry->dataSource();
    if (!source || !(source->durationSeconds() > 0))
        return false;
    const double target = seek.requestedSeekTime();
    const double landed = source->seekToTime(target);
    if (landed < 0)
        return true; // the source cannot do it: the request is dropped
    {
        std::lock_guard guard(entry->spinLock);
        entry->seekTime = target;
    }
    // The bytes that follow begin an independent stream. The source starts before the target (a
    // segment's start): the decoded audio up to the target is dropped, so what plays first is
    // the target itself.
    restartParsing(*entry);
    decoder.resetConverter();
    decoder.dropDecodedFrames(
        static_cast<uint64_t>(std::llround(std::max(target - landed, 0.0) * audio::kCanonicalSampleRate)));
    entry->reset();
    stateMachine.waitingForDataAfterSeekFrameCount().store(0);
    setInternalState(RPLAudioPlayerInternalState::WaitingForDataAfterSeek);
    if (graph.hasAudioGraph())
        resetPcmBuffers();
    return true;
}

} // namespace ondabar
