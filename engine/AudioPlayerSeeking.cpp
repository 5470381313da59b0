// Seek requests and carrying them out on the playback thread: by bytes (the share of the audio
// data the time is of the duration, or the parser's packet table), or by time on a source with a
// timeline of its own.

#include "engine/AudioPlayerCore.h"

#include <algorithm>
#include <cmath>

namespace ondabar {

namespace {
// Packets decoded before a gapless item's exact seek target and dropped: a decoder's first
// packet after a jump lacks what the one before would have left it (a transform's overlap, a
// bit reservoir), so the target's own packet must not be the first.
constexpr int64_t kSeekPrerollPackets = 2;
} // namespace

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

bool RPLAudioPlayer::Core::seekInsteadOfEnding(const RPLQueueEntryRef& entry) {
    std::lock_guard lock(playerMutex);
    const SeekRequest::Pending pending = seek.pending();
    // While paused no seek is carried out; the one pending waits for the resume.
    if (!pending.requested || entry != queues.playingEntry() ||
        player.internalState() == RPLAudioPlayerInternalState::Paused)
        return false;
    const bool sought =
        entry->parsedHeader.load() && entry->calculatedBitRate() > 0 && processSeekToTimeLocked();
    seek.completeIfUnchanged(pending.version);
    return sought;
}

bool RPLAudioPlayer::Core::processSeekToTimeLocked() {
    const auto entry = queues.readingEntry();
    if (!entry)
        return false;
    if (const auto byTime = seekByTimeLocked(entry))
        return *byTime;
    const auto playing = queues.playingEntry();
    const auto playingSource = playing ? playing->dataSource() : nullptr;
    const auto source = entry->dataSource();
    if (!playingSource || playingSource->length() <= 0 || !source)
        return false;
    SeekInputs inputs;
    inputs.requestedSeekTime = seek.requestedSeekTime();
    inputs.duration = durationLocked();
    // A gapless item is sought on its decoded timeline, priming and padding included.
    const GaplessWindow& window = thread.decoder().gaplessWindow();
    if (entry->isGapless() && entry->sampleRate > 0) {
        inputs.gapless = true;
        inputs.primingSeconds = entry->primingFrames / entry->sampleRate;
        inputs.duration = entry->streamDuration();
        inputs.prerollPackets = kSeekPrerollPackets;
    }
    inputs.audioDataLengthInBytes = entry->audioDataLengthInBytes();
    inputs.audioDataOffset = entry->audioDataOffset;
    inputs.sourceLength = source->length();
    inputs.packetBufferSize = entry->packetBufferSize;
    inputs.calculatedBitRate = entry->calculatedBitRate();
    inputs.packetDuration = entry->packetDuration;
    const auto target = seekTargetFor(inputs, [this](int64_t packet, int64_t* offset, uint32_t* flags) {
        return thread.decoder().seek(packet, offset, flags);
    });
    if (!target)
        return false;
    {
        std::lock_guard guard(entry->spinLock);
        entry->seekTime = target->seekTime;
    }
    thread.decoder().resetConverter();
    // Where the next decoded frame lies on the item's decoded timeline, and the first to keep:
    // the target itself after an exact landing; an estimated one is taken to be the target, and
    // the padding at the end is then left in rather than risk cutting audio.
    const auto targetFrame =
        window.audioStart +
        static_cast<uint64_t>(std::llround(std::max(target->seekTime, 0.0) * audio::kCanonicalSampleRate));
    if (target->landedPacket) {
        const auto landedFrames = static_cast<uint64_t>(*target->landedPacket) *
                                  entry->audioStreamBasicDescription.mFramesPerPacket;
        thread.decoder().restartAt(canonicalFramesFor(landedFrames, entry->sampleRate), targetFrame, true);
    } else {
        thread.decoder().restartAt(targetFrame, targetFrame, false);
    }
    entry->reset();
    sourceTitles.clear();
    packetTap.streamRestarted();
    source->seekToOffset(target->byteOffset);
    stateMachine.waitingForDataAfterSeekFrameCount().store(0);
    setInternalState(RPLAudioPlayerInternalState::WaitingForDataAfterSeek);
    if (graph.hasAudioGraph())
        resetPcmBuffers();
    return true;
}

std::optional<bool> RPLAudioPlayer::Core::seekByTimeLocked(const RPLQueueEntryRef& entry) {
    const auto source = entry->dataSource();
    if (!source || !(source->durationSeconds() > 0))
        return std::nullopt;
    const double target = seek.requestedSeekTime();
    const double landed = source->seekToTime(target);
    if (landed < 0)
        return false; // the source cannot do it: the request is dropped
    {
        std::lock_guard guard(entry->spinLock);
        entry->seekTime = target;
    }
    // The bytes that follow begin an independent stream. The source starts before the target (a
    // segment's start): the decoded audio up to the target is dropped, so what plays first is
    // the target itself.
    restartParsingLocked(*entry);
    packetTap.streamRestarted();
    thread.decoder().resetConverter();
    thread.decoder().dropDecodedFrames(
        static_cast<uint64_t>(std::llround(std::max(target - landed, 0.0) * audio::kCanonicalSampleRate)));
    entry->reset();
    sourceTitles.clear();
    stateMachine.waitingForDataAfterSeekFrameCount().store(0);
    setInternalState(RPLAudioPlayerInternalState::WaitingForDataAfterSeek);
    if (graph.hasAudioGraph())
        resetPcmBuffers();
    return true;
}

} // namespace ondabar
