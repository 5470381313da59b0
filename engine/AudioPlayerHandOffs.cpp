// Hand-offs between threads: tasks for the playback thread, events for the main thread, the
// wake-up of the playback thread, and the announcement of a public state change.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

namespace ondabar {

std::shared_ptr<RunLoop> RPLAudioPlayer::Core::runLoop() const {
    std::lock_guard guard(runLoopMutex);
    return playbackThreadRunLoop;
}

bool RPLAudioPlayer::Core::invokeOnPlaybackThread(std::function<void()> task) {
    realtime::assertNotInRenderPath("invokeOnPlaybackThread");
    const auto loop = runLoop();
    if (!loop)
        return false;
    loop->perform(std::move(task));
    return true;
}

void RPLAudioPlayer::Core::wakeupPlaybackThread() {
    std::lock_guard lock(playerMutex);
    wakeupPlaybackThreadLocked();
}

void RPLAudioPlayer::Core::wakeupPlaybackThreadLocked() {
    auto self = player.shared_from_this();
    invokeOnPlaybackThread([self] { self->core_->processRunloop(); });
    // A decoder waiting for room re-examines its situation and lets the run loop run the pass.
    // (It sets `waiting` and looks at its situation under the mutex, so a change made before
    // this point is either seen by it or finds it waiting.)
    if (waiting.load())
        wakeSignal.raise();
}

void RPLAudioPlayer::Core::dispatchSyncOnMainThread(const std::function<void()>& task) {
    if (disposeWasRequested.load())
        return;
    if (!mainQueue()) {
        logf("RPLAudioPlayer has no main queue; an event is dropped");
        return;
    }
    auto done = std::make_shared<bool>(false); // guarded by mainThreadSyncCallMutex
    auto self = player.shared_from_this();
    postToMainThread([self, done, task] {
        auto& core = *self->core_;
        if (!core.disposeWasRequested.load())
            task();
        {
            std::lock_guard guard(core.mainThreadSyncCallMutex);
            *done = true;
        }
        core.mainThreadSyncCallReadyCondition.notify_all();
    });
    std::unique_lock lock(mainThreadSyncCallMutex);
    mainThreadSyncCallReadyCondition.wait(lock, [&] { return disposeWasRequested.load() || *done; });
}

void RPLAudioPlayer::Core::playbackThreadQueueMainThreadSyncBlock(std::function<void()> task) {
    auto self = player.weak_from_this().lock();
    if (!self)
        return;
    invokeOnPlaybackThread([self, task = std::move(task)] {
        auto& core = *self->core_;
        if (!core.disposeWasRequested.load())
            core.dispatchSyncOnMainThread(task);
    });
}

void RPLAudioPlayer::Core::announceStateChange(RPLAudioPlayerState state, RPLAudioPlayerState previousState) {
    realtime::assertNotInRenderPath("announceStateChange");
    auto self = player.weak_from_this().lock();
    if (!self)
        return;
    // The event carries the change as it was made; the player may have moved on by the time it
    // runs (player->state() tells where it is then).
    postToMainThread([self, state, previousState] {
        if (auto* receiver = self->delegate())
            receiver->stateChanged(self.get(), state, previousState);
    });
}

void RPLAudioPlayer::Core::announceConnectionStatus(const RPLQueueItemId& id,
                                                    const RPLConnectionStatus& status) {
    auto self = player.weak_from_this().lock();
    if (!self)
        return;
    auto& handOff = connectionStatusHandOff;
    {
        std::lock_guard lock(handOff.mutex);
        handOff.pending.emplace(id, status);
        if (handOff.posted)
            return; // the post in flight delivers this one
        handOff.posted = true;
    }
    postToMainThread([self] {
        auto& slot = self->core_->connectionStatusHandOff;
        std::pair<RPLQueueItemId, RPLConnectionStatus> latest;
        {
            std::lock_guard lock(slot.mutex);
            slot.posted = false;
            if (!slot.pending || slot.pending == slot.delivered) {
                slot.pending.reset();
                return;
            }
            latest = std::move(*slot.pending);
            slot.pending.reset();
            slot.delivered = latest;
        }
        auto* receiver = self->delegate();
        if (receiver && receiver->respondsToConnectionStatusChanged())
            receiver->connectionStatusChanged(self.get(), latest.first, latest.second);
    });
}

} // namespace ondabar
