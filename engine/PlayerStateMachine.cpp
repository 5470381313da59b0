#include "engine/PlayerStateMachine.h"

#include "platform/realtime/RenderThreadCheck.h"

#include <mutex>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

PlayerStateMachine::PlayerStateMachine(Announcement announce)
    : announce_(std::move(announce))
    , packed_(pack(IS::Initialised, 0)) {}

uint64_t PlayerStateMachine::pack(IS state, uint32_t generation) {
    // The cast to 32 unsigned bits stops a negative state from spilling into the generation: state
    // -1 in generation 2 packs to 0x00000002FFFFFFFF.
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(static_cast<int32_t>(state));
}

IS PlayerStateMachine::internalState() const {
    return snapshot().state;
}

PlayerStateMachine::Snapshot PlayerStateMachine::snapshot() const {
    // A single load, so state and generation always belong together.
    const uint64_t packed = packed_.load(std::memory_order_acquire);
    return {static_cast<IS>(static_cast<int32_t>(static_cast<uint32_t>(packed))),
            static_cast<uint32_t>(packed >> 32)};
}

void PlayerStateMachine::setInternalState(IS newState, bool (*condition)(IS)) {
    realtime::assertNotInRenderPath("setInternalState");
    const RPLStateMapping mapped = mapInternalState(newState);
    if (mapped.stopReason && !condition)
        stopReason_.store(*mapped.stopReason, std::memory_order_release);
    std::lock_guard guard(lock_);
    waitingForDataAfterSeekFrameCount_.store(0, std::memory_order_relaxed);
    const Snapshot current = snapshot();
    // Every call, changing or not, comes after what the render thread may have observed.
    packed_.store(pack(current.state, current.generation + 1), std::memory_order_release);
    if (condition && !condition(current.state))
        return;
    if (mapped.stopReason && condition)
        stopReason_.store(*mapped.stopReason, std::memory_order_release);
    if (current.state == newState)
        return;
    packed_.store(pack(newState, current.generation + 1), std::memory_order_release);
    changePublicStateLocked(mapped.state);
}

void PlayerStateMachine::changePublicStateLocked(RPLAudioPlayerState state) {
    const RPLAudioPlayerState previous = state_.load(std::memory_order_relaxed);
    if (state == previous || deallocating_.load(std::memory_order_acquire))
        return;
    state_.store(state, std::memory_order_release);
    // Announced under the lock, so that the events of two threads' changes are posted in the
    // order the changes were made.
    announce_(state, previous);
}

void PlayerStateMachine::applyObservedState(IS newState, uint32_t generation) {
    realtime::assertNotInRenderPath("applyObservedState");
    const RPLStateMapping mapped = mapInternalState(newState);
    std::lock_guard guard(lock_);
    const Snapshot current = snapshot();
    if (current.generation != generation || current.state == newState)
        return;
    // The generation stays: the render thread, which made this change, goes on from it.
    packed_.store(pack(newState, generation), std::memory_order_release);
    if (mapped.stopReason)
        stopReason_.store(*mapped.stopReason, std::memory_order_release);
    changePublicStateLocked(mapped.state);
}

} // namespace ondabar
