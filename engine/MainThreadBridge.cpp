#include "engine/MainThreadBridge.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"

namespace ondabar {

MainThreadBridge::MainThreadBridge()
    : state_(std::make_shared<State>()) {}

void MainThreadBridge::runAndWait(std::function<void()> task) {
    if (isClosed())
        return;
    if (!mainQueue()) {
        logf("RPLAudioPlayer has no main queue; an event is dropped");
        return;
    }
    auto done = std::make_shared<bool>(false); // guarded by the state's mutex
    postToMainThread([state = state_, done, task = std::move(task)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->closed)
                return; // the sender has gone on already
        }
        // Run outside the lock: the task may close the bridge (a delegate that disposes).
        task();
        std::lock_guard lock(state->mutex);
        *done = true;
        state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->closed || *done; });
}

void MainThreadBridge::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
}

bool MainThreadBridge::isClosed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

} // namespace ondabar
