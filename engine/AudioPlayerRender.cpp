// The PCM ring buffer's counters and the real-time render callback.
//
// The decoder (playback thread) writes only the free region and the render callback reads only
// the used region; both publish progress only by changing the counters under pcmBufferSpinLock,
// and the copies themselves happen outside the lock.

#include "engine/AudioPlayerInternals.h"

#include <cassert>
#include <cstring>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

namespace {

bool runningAndNotPaused(IS state) {
    return isRunningState(state) && state != IS::Paused;
}

} // namespace

void RPLAudioPlayer::Internals::setUpPcmBuffer(uint32_t bufferSizeInSeconds) {
    const auto bytes = static_cast<uint32_t>(4.0 * (bufferSizeInSeconds * 44100.0));
    pcmSampleMemory = std::make_unique<uint8_t[]>(bytes); // zero-filled
    pcmAudioBufferList.mNumberBuffers = 1;
    pcmAudioBufferList.mBuffers[0].mNumberChannels = 2;
    pcmAudioBufferList.mBuffers[0].mDataByteSize = bytes;
    pcmAudioBufferList.mBuffers[0].mData = pcmSampleMemory.get();
    pcmAudioBuffer = &pcmAudioBufferList.mBuffers[0];
    pcmBufferFrameSizeInBytes = 4;
    pcmBufferTotalFrameCount = bytes / 4;
}

void RPLAudioPlayer::Internals::resetPcmBuffers() {
    std::lock_guard guard(pcmBufferSpinLock);
    pcmBufferFrameStartIndex = 0;
    pcmBufferUsedFrameCount = 0;
    for (int channel = 0; channel < 2; ++channel) {
        peakPowerDb[channel].store(-60.0f, std::memory_order_relaxed);
        averagePowerDb[channel].store(-60.0f, std::memory_order_relaxed);
    }
}

audio::AudioStatus RPLAudioPlayer::outputRenderCallback(void* refCon, audio::RenderFlags* ioActionFlags,
                                                        const audio::AudioTimeStamp*, uint32_t,
                                                        uint32_t inNumberFrames,
                                                        audio::AudioBufferList* ioData) {
    auto* raw = static_cast<RPLAudioPlayer*>(refCon);
    // Keeps the player alive for the length of the call.
    const auto self = raw->weak_from_this().lock();
    if (!self) {
        std::memset(ioData->mBuffers[0].mData, 0, static_cast<size_t>(inNumberFrames) * 4);
        if (ioActionFlags)
            *ioActionFlags |= audio::kRenderFlagOutputIsSilence;
        return 0;
    }
    self->internals_->render(inNumberFrames, ioData, ioActionFlags);
    return 0;
}

void RPLAudioPlayer::Internals::render(uint32_t inNumberFrames, audio::AudioBufferList* ioData,
                                       audio::RenderFlags* ioActionFlags) {
    const bool offline = ioActionFlags && (*ioActionFlags & audio::kRenderFlagOfflineRender);
#ifndef NDEBUG
    assert(producerThread.load() != std::this_thread::get_id() &&
           "the render callback never runs on the playback thread");
#endif
    // 1. Snapshot.
    RPLQueueEntryRef playing;
    RPLQueueEntryRef reading;
    {
        std::lock_guard guard(currentEntryReferencesLock);
        playing = currentlyPlayingEntry;
        reading = currentlyReadingEntry;
    }
    bool isMuted;
    uint32_t used, start, total, frameSize;
    IS state;
    bool refill;
    bool hold = false;
    RPLFrameFilterListRef filters;
    // The playing entry's counters, read under its own lock (spin locks never nest).
    int64_t queued = 0;
    int64_t last = -1;
    if (playing) {
        std::lock_guard guard(playing->spinLock);
        queued = playing->framesQueued;
        last = playing->lastFrameQueued;
    }
    {
        std::lock_guard guard(pcmBufferSpinLock);
        isMuted = player.muted.load(std::memory_order_relaxed);
        frameSize = pcmBufferFrameSizeInBytes;
        used = pcmBufferUsedFrameCount;
        start = pcmBufferFrameStartIndex;
        total = pcmBufferTotalFrameCount;
        state = player.internalState_.load();
        refill = waiting.load() && used < total / 2;
        filters = frameFilters;
        // 2. Hold decision.
        if (playing) {
            if (state == IS::Rebuffering) {
                int64_t required = framesRequiredToPlayAfterRebuffering;
                if (last >= 0)
                    required = std::min(required, last - queued);
                hold = static_cast<int64_t>(used) < required;
            } else if (state == IS::WaitingForDataAfterSeek) {
                int64_t required = 1024;
                if (last >= 0)
                    required = std::min(required, last - queued);
                hold = static_cast<int64_t>(used) < required;
            } else if (state == IS::WaitingForData) {
                int64_t required = framesRequiredToStartPlaying;
                if (last >= 0)
                    required = std::min(required, last);
                hold = playing == reading && queued < required;
            }
        }
    }
    const uint32_t end = total ? (start + used) % total : 0;
    // An offline device drops a block without audio and asks again later, so a block that would
    // be part audio, part silence is left out whole while more audio may still come: the audio
    // then follows on without the few milliseconds of silence. Only at the very end of the queue
    // (nothing read, nothing waiting to be read) does a short block go out, with its byte size
    // telling the device how much of it is audio.
    if (offline && playing && !hold && used < inNumberFrames &&
        (reading != nullptr || upcomingCount.load() > 0))
        hold = true;

    // 3. Copy out.
    auto* out = static_cast<uint8_t*>(ioData->mBuffers[0].mData);
    const auto* memory = static_cast<const uint8_t*>(pcmAudioBuffer->mData);
    uint32_t copied = 0;
    if (playing && used > 0 && !hold && runningAndNotPaused(state)) {
        if (end > start) {
            copied = std::min(used, inNumberFrames);
            if (isMuted)
                std::memset(out, 0, static_cast<size_t>(copied) * frameSize);
            else
                std::memcpy(out, memory + static_cast<size_t>(start) * frameSize,
                            static_cast<size_t>(copied) * frameSize);
        } else {
            const uint32_t first = std::min(total - start, inNumberFrames);
            uint32_t second = 0;
            if (first < inNumberFrames)
                second = std::min(inNumberFrames - first, end);
            copied = first + second;
            if (isMuted) {
                std::memset(out, 0, static_cast<size_t>(copied) * frameSize);
            } else {
                std::memcpy(out, memory + static_cast<size_t>(start) * frameSize,
                            static_cast<size_t>(first) * frameSize);
                if (second)
                    std::memcpy(out + static_cast<size_t>(first) * frameSize, memory,
                                static_cast<size_t>(second) * frameSize);
            }
        }
        ioData->mBuffers[0].mNumberChannels = 2;
        ioData->mBuffers[0].mDataByteSize = copied * frameSize;
        {
            std::lock_guard guard(pcmBufferSpinLock);
            pcmBufferFrameStartIndex = (pcmBufferFrameStartIndex + copied) % total;
            pcmBufferUsedFrameCount -= copied;
        }
        setInternalState(IS::Playing, runningAndNotPaused);
    }

    if (copied == 0 && ioActionFlags)
        *ioActionFlags |= audio::kRenderFlagOutputIsSilence;

    // 4. Underrun.
    if (copied < inNumberFrames) {
        std::memset(out + static_cast<size_t>(copied) * frameSize, 0,
                    static_cast<size_t>(inNumberFrames - copied) * frameSize);
        bool grace = false;
        if (playing) {
            if (state == IS::WaitingForDataAfterSeek)
                grace = true;
            else if (state != IS::Rebuffering && state != IS::WaitingForData)
                setInternalState(IS::Rebuffering, runningAndNotPaused);
        } else if (state == IS::WaitingForDataAfterSeek) {
            grace = true;
        }
        if (grace) {
            if (copied > 0) {
                waitingForDataAfterSeekFrameCount.store(0);
            } else {
                const int32_t count =
                    waitingForDataAfterSeekFrameCount.fetch_add(static_cast<int32_t>(inNumberFrames)) +
                    static_cast<int32_t>(inNumberFrames);
                if (static_cast<uint32_t>(count) > framesRequiredBeforeWaitingForDataAfterSeekBecomesPlaying)
                    setInternalState(IS::Playing, runningAndNotPaused);
            }
        }
    }

    // 5. Frame filters.
    if (filters && !filters->empty()) {
        for (const auto& entry : *filters)
            entry->filter()(audio::canonicalAudioStreamBasicDescription.mChannelsPerFrame,
                            audio::canonicalAudioStreamBasicDescription.mBytesPerFrame, inNumberFrames, out);
    }

    // 6. Equalizer switch.
    if (equalizerSwitchPending()) {
        if (auto* graph = audioGraph.load()) {
            connectGraph();
            graph->update();
        }
    }

    // 7. Played frames and the end of the entry.
    if (playing) {
        int64_t k = copied;
        bool ended;
        {
            std::lock_guard guard(playing->spinLock);
            if (playing->lastFrameQueued >= 0 && playing->lastFrameQueued - playing->framesPlayed < k)
                k = playing->lastFrameQueued - playing->framesPlayed;
            playing->framesPlayed += k;
            ended = playing->framesPlayed == playing->lastFrameQueued;
        }
        if (refill || ended) {
            std::lock_guard lock(playerMutex);
            const auto current = playingEntry();
            if (ended && current == playing) {
                int64_t rest = static_cast<int64_t>(copied) - k;
                audioQueueFinishedPlaying(playing);
                while (rest > 0) {
                    const auto next = playingEntry();
                    if (!next)
                        break;
                    int64_t k2;
                    bool nextEnded;
                    {
                        std::lock_guard guard(next->spinLock);
                        k2 = next->lastFrameQueued <= 0
                                 ? rest
                                 : std::min(rest, next->lastFrameQueued - next->framesPlayed);
                        next->framesPlayed += k2;
                        nextEnded = next->framesPlayed == next->lastFrameQueued;
                    }
                    if (nextEnded)
                        audioQueueFinishedPlaying(next);
                    else if (k2 <= 0)
                        break;
                    rest -= k2;
                }
            }
            playerThreadReadyCondition.notify_all();
        }
    }
}

} // namespace ondabar
