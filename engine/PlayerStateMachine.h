#pragma once

// The player's internal state, the public state and stop reason it maps to, and the announcement
// of every change of the public state (the delegate's stateChanged).
//
// Threads. `setInternalState` runs on any thread but the render thread: it announces changes
// (the announcement posts to the main queue) and so never runs where nothing may block or
// allocate. The render thread only reads a snapshot (lock-free); the state changes it observes
// travel to the playback thread as records (RenderRecord::StateObserved), which applies them
// with `applyObservedState` unless a state set has come since the render thread looked: that
// newer set wins. A generation number, raised by every call of `setInternalState`
// (changing the state or not), tells the two apart.

#include "engine/RPLAudioPlayerTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ondabar {

class PlayerStateMachine {
public:
    // Called for each change of the public state, with the public state the change set and the
    // one before it, under the state machine's lock (so announcements keep the order of the
    // changes) and often under the player's mutex too (the render records are applied under it):
    // it posts and returns, and must not call back into the state machine's setters. Not called
    // once destruction has begun.
    using Announcement = std::function<void(RPLAudioPlayerState state, RPLAudioPlayerState previousState)>;

    explicit PlayerStateMachine(Announcement announce);

    // ---- Any thread ----
    RPLAudioPlayerInternalState internalState() const;
    RPLAudioPlayerState state() const { return state_.load(std::memory_order_acquire); }
    RPLAudioPlayerStopReason stopReason() const { return stopReason_.load(std::memory_order_acquire); }
    void setStopReason(RPLAudioPlayerStopReason reason) {
        stopReason_.store(reason, std::memory_order_release);
    }
    // Frames of silence rendered in WaitingForDataAfterSeek without any data; zeroed by every
    // state set. The render thread adds to it.
    std::atomic<int32_t>& waitingForDataAfterSeekFrameCount() { return waitingForDataAfterSeekFrameCount_; }
    // From now on nothing is announced.
    void setDeallocating() { deallocating_.store(true, std::memory_order_release); }

    // ---- Any thread but the render thread ----
    // Zeroes the seek grace counter and changes the state when it differs and `condition` (when
    // given) holds for the current state. The stop reason the new state maps to is written first,
    // whether or not the state changes, unless `condition` refuses the change: a refused set
    // leaves the state and its reason as they were (a Stopped player keeps why it stopped). A
    // change of the public state is announced.
    void setInternalState(RPLAudioPlayerInternalState newState,
                          bool (*condition)(RPLAudioPlayerInternalState) = nullptr);
    // The playback thread applying a change the render thread observed in `generation`: made,
    // with the stop reason the state maps to, only while the state is still of that generation;
    // announced like any other.
    void applyObservedState(RPLAudioPlayerInternalState newState, uint32_t generation);

    // ---- Render thread ----
    struct Snapshot {
        RPLAudioPlayerInternalState state;
        uint32_t generation;
    };
    Snapshot snapshot() const;

private:
    static uint64_t pack(RPLAudioPlayerInternalState state, uint32_t generation);
    void changePublicStateLocked(RPLAudioPlayerState state);

    const Announcement announce_;
    // Guards changes of the packed state, the public state and their announcement. Never taken
    // by the render thread, which reads the packed state lock-free.
    std::mutex lock_;
    std::atomic<uint64_t> packed_; // internal state (low 32 bits), generation (high 32 bits)
    std::atomic<RPLAudioPlayerState> state_{RPLAudioPlayerState::Ready};
    std::atomic<RPLAudioPlayerStopReason> stopReason_{RPLAudioPlayerStopReason::NotStopped};
    std::atomic<int32_t> waitingForDataAfterSeekFrameCount_{0};
    std::atomic<bool> deallocating_{false};
};

// The condition of the render thread's changes: a running state that is not Paused.
inline bool isRunningAndNotPaused(RPLAudioPlayerInternalState state) {
    return isRunningState(state) && state != RPLAudioPlayerInternalState::Paused;
}

} // namespace ondabar
