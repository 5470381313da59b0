// Seek requests and carrying them out on the playback thread.

#include "engine/AudioPlayerCore.h"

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

} // namespace ondabar
