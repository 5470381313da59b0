// Hand-offs between threads: tasks for the playback thread, events for the main thread, the
// wake-up of the playback thread, and the announcement of a public state change.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

namespace ondabar {

bool RPLAudioPlayer::Core::invokeOnPlaybackThread(std::function<void()> task) {
    realtime::assertNotInRenderPath("invokeOnPlaybackThread");
    return thread.invoke(std::move(task));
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
    if (disposeWasRequested())
        return;
    // The task holds the player while it runs on the main thread, even when a disposal on
    // another thread has stopped waiting for it.
    mainThread.runAndWait([self = player.shared_from_this(), task] { task(); });
}

void RPLAudioPlayer::Core::playbackThreadQueueMainThreadSyncBlock(std::function<void()> task) {
    auto self = player.weak_from_this().lock();
    if (!self)
        return;
    invokeOnPlaybackThread([self, task = std::move(task)] {
        auto& core = *self->core_;
        if (!core.disposeWasRequested())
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
