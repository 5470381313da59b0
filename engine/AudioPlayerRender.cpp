// The real-time render callback (see AudioPlayerRender.h for its thread contract).

#include "engine/AudioPlayerRender.h"

#include "engine/AudioPlayerCore.h"
#include "platform/realtime/RenderThreadCheck.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

audio::AudioStatus RPLAudioPlayer::outputRenderCallback(void* refCon, audio::RenderFlags* ioActionFlags,
                                                        const audio::AudioTimeStamp*, uint32_t,
                                                        uint32_t inNumberFrames,
                                                        audio::AudioBufferList* ioData) {
    // The graph that calls this is the player's and is torn down (waiting for this thread to
    // leave it) before the player goes: the player outlives every call without being held.
    static_cast<RPLAudioPlayer*>(refCon)->core_->renderer.render(inNumberFrames, ioData, ioActionFlags);
    return 0;
}

RenderThresholds RenderThresholds::forOptions(const RPLAudioPlayerOptions& options) {
    const auto framesFor = [](float seconds) {
        return static_cast<uint32_t>(static_cast<double>(seconds) * audio::kCanonicalSampleRate);
    };
    RenderThresholds t;
    t.framesRequiredToStartPlaying = framesFor(options.secondsRequiredToStartPlaying);
    t.framesRequiredToPlayAfterRebuffering =
        framesFor(options.secondsRequiredToStartPlayingAfterBufferUnderun);
    t.framesRequiredBeforeWaitingForDataAfterSeekBecomesPlaying =
        framesFor(options.gracePeriodAfterSeekInSeconds);
    t.framesRequiredFromRealTimeSource = framesFor(options.secondsRequiredToPlayFromRealTimeSource);
    return t;
}

PlayerRenderer::PlayerRenderer(Parts parts, RenderThresholds thresholds)
    : parts_(parts)
    , thresholds_(thresholds) {}

bool PlayerRenderer::push(const RenderRecord& record) noexcept {
    if (!parts_.records.push(record))
        return false;
    recordsPushed_ = true;
    return true;
}

void PlayerRenderer::observeState(IS target) {
    // What the state setter does at once, whether or not the state changes. (The stop reason is
    // written where the change is made: a player stopped meanwhile keeps why it stopped.)
    parts_.stateMachine.waitingForDataAfterSeekFrameCount().store(0, std::memory_order_relaxed);
    if (state_ == target || !isRunningAndNotPaused(state_))
        return;
    RenderRecord record;
    record.kind = RenderRecord::Kind::StateObserved;
    record.state = target;
    record.stateGeneration = generation_;
    if (!push(record))
        return; // asked again at the next call
    pending_ = {true, generation_, target};
    state_ = target;
}

void PlayerRenderer::render(uint32_t inNumberFrames, audio::AudioBufferList* ioData,
                            audio::RenderFlags* ioActionFlags) noexcept {
    realtime::RenderPathScope renderPath;
    parts_.retirement.beginCycle();
    recordsPushed_ = false;
    const bool offline = ioActionFlags && (*ioActionFlags & audio::kRenderFlagOfflineRender);
    auto* out = static_cast<uint8_t*>(ioData->mBuffers[0].mData);
    constexpr uint32_t frameSize = PcmRingBuffer::kFrameSizeInBytes;

    // 1. Snapshot. The state is the one set last, or the one this thread asked for since.
    const PlayerStateMachine::Snapshot snapshot = parts_.stateMachine.snapshot();
    if (pending_.valid && pending_.generation != snapshot.generation)
        pending_.valid = false;
    generation_ = snapshot.generation;
    state_ = pending_.valid ? pending_.state : snapshot.state;
    const IS state = state_;
    const bool isMuted = parts_.muted.load(std::memory_order_relaxed);
    const RenderEntryView* view = parts_.queues.renderView();
    const size_t entryCount = view ? view->entries.size() : 0;
    // The playing entry: the first one whose end has not been handed on yet.
    size_t playingIndex = 0;
    while (playingIndex < entryCount &&
           view->entries[playingIndex]->endReported.load(std::memory_order_acquire))
        ++playingIndex;
    RPLQueueEntry* playing = playingIndex < entryCount ? view->entries[playingIndex].get() : nullptr;
    const uint32_t used = parts_.pcmBuffer.usedFrameCount();
    const uint32_t total = parts_.pcmBuffer.totalFrameCount();
    const bool refill = parts_.decoderWaiting.load(std::memory_order_acquire) && used < total / 2;

    // 2. Hold decision: true means not yet.
    bool hold = false;
    if (playing) {
        int64_t queued;
        int64_t last;
        {
            std::lock_guard guard(playing->spinLock);
            queued = playing->framesQueued;
            last = playing->lastFrameQueued;
        }
        // A source that delivers in real time refills at the pace it plays: waiting for much
        // gains nothing there.
        const bool realTime = playing->realTimeSource.load(std::memory_order_relaxed);
        const auto forSource = [&](int64_t threshold) {
            return realTime ? std::min<int64_t>(threshold, thresholds_.framesRequiredFromRealTimeSource)
                            : threshold;
        };
        if (state == IS::Rebuffering) {
            int64_t required = forSource(thresholds_.framesRequiredToPlayAfterRebuffering);
            if (last >= 0)
                required = std::min(required, last - queued);
            hold = static_cast<int64_t>(used) < required;
        } else if (state == IS::WaitingForDataAfterSeek) {
            int64_t required = 1024;
            if (last >= 0)
                required = std::min(required, last - queued);
            hold = static_cast<int64_t>(used) < required;
        } else if (state == IS::WaitingForData) {
            int64_t required = forSource(thresholds_.framesRequiredToStartPlaying);
            if (last >= 0)
                required = std::min(required, last);
            hold = playing == view->reading && queued < required;
        }
        // An offline output drops a block without audio and asks again, so a block that would
        // be part audio, part silence is left out whole while more audio may come: the audio then
        // follows on without the silence. At the end of the queue the short block goes out, its
        // byte size saying how much of it is audio.
        if (offline && !hold && used < inNumberFrames && view->moreToRead)
            hold = true;
    }

    // 3. Copy out.
    uint32_t copied = 0;
    if (playing && used > 0 && !hold && isRunningAndNotPaused(state)) {
        copied = parts_.pcmBuffer.consumerRead(out, std::min(used, inNumberFrames), isMuted);
        if (copied > 0) {
            ioData->mBuffers[0].mNumberChannels = audio::kCanonicalChannelCount;
            ioData->mBuffers[0].mDataByteSize = copied * frameSize;
            audioFramesRendered_.store(audioFramesRendered_.load(std::memory_order_relaxed) + copied,
                                       std::memory_order_relaxed);
            observeState(IS::Playing);
        }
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
                observeState(IS::Rebuffering);
        } else if (state == IS::WaitingForDataAfterSeek) {
            grace = true;
        }
        if (grace) {
            auto& silentFrames = parts_.stateMachine.waitingForDataAfterSeekFrameCount();
            if (copied > 0) {
                silentFrames.store(0, std::memory_order_relaxed);
            } else {
                const int32_t count = silentFrames.fetch_add(static_cast<int32_t>(inNumberFrames)) +
                                      static_cast<int32_t>(inNumberFrames);
                if (static_cast<uint32_t>(count) >
                    thresholds_.framesRequiredBeforeWaitingForDataAfterSeekBecomesPlaying)
                    observeState(IS::Playing);
            }
        }
    }

    // 5. Frame filters, on the whole block.
    parts_.filters.run(inNumberFrames, out);

    // 6. Equalizer switch: the playback thread rebuilds the chain, which takes effect at a later
    //    render cycle.
    if (parts_.graph.equalizerSwitchPending()) {
        // Asked once for each setting wanted.
        const int wanted = parts_.graph.equalizerEnabled() ? 1 : 0;
        if (equalizerSwitchAskedFor_ != wanted) {
            RenderRecord record;
            record.kind = RenderRecord::Kind::EqualizerSwitch;
            if (push(record))
                equalizerSwitchAskedFor_ = wanted;
        }
    } else {
        equalizerSwitchAskedFor_ = -1;
    }

    // 7. Played frames and the end of items, across items within one call: the frames of this
    //    call that follow an item's last frame belong to the items read ahead after it.
    if (playing) {
        int64_t rest = copied;
        for (size_t i = playingIndex; i < entryCount; ++i) {
            RPLQueueEntry* entry = view->entries[i].get();
            int64_t k;
            int64_t played;
            bool ended;
            {
                std::lock_guard guard(entry->spinLock);
                const int64_t last = entry->lastFrameQueued;
                k = rest;
                if (last >= 0 && last - entry->framesPlayed < k)
                    k = last - entry->framesPlayed;
                entry->framesPlayed += k;
                played = entry->framesPlayed;
                ended = last >= 0 && played == last;
                // A stream title's first frame has been played: handed on once (a full queue
                // hands it on at a later call).
                if (entry->titleFrame >= 0 && played > entry->titleFrame) {
                    RenderRecord record;
                    record.kind = RenderRecord::Kind::TitleReached;
                    record.entrySerial = entry->serial;
                    record.frame = played;
                    if (push(record))
                        entry->titleFrame = -1;
                }
            }
            rest -= k;
            if (!ended)
                break;
            RenderRecord record;
            record.kind = RenderRecord::Kind::ItemEnded;
            record.entrySerial = entry->serial;
            record.frame = played;
            if (!push(record))
                break; // handed on at the next call
            entry->endReported.store(true, std::memory_order_release);
            // Ending an item with another read ahead makes the next one play in WaitingForData:
            // the render thread goes on from that state until the playback thread has set it.
            if (i + 1 < entryCount) {
                pending_ = {true, generation_, IS::WaitingForData};
                state_ = IS::WaitingForData;
            }
            if (rest <= 0)
                break;
        }
    }

    if (refill || recordsPushed_)
        parts_.wakeSignal.raise();
    parts_.retirement.endCycle();
}

} // namespace ondabar
