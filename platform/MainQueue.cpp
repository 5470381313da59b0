/*
 * Hands tasks from any thread to the installed main queue, whose slot is a mutex-guarded shared
 * pointer that callers copy before use.
 */
#include "platform/MainQueue.h"

#include "platform/Log.h"
#include "platform/RunLoop.h"

#include <mutex>

namespace ondabar {

RunLoopMainQueue::RunLoopMainQueue(std::shared_ptr<RunLoop> loop)
    : loop_(std::move(loop)) {}

void RunLoopMainQueue::post(std::function<void()> task) {
    loop_->perform(std::move(task));
}

namespace {
std::mutex installedMutex;
std::shared_ptr<MainQueue> installed; // guarded by installedMutex
} // namespace

void installMainQueue(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lock(installedMutex);
    installed = std::move(queue);
}

std::shared_ptr<MainQueue> mainQueue() {
    std::lock_guard lock(installedMutex);
    return installed;
}

void postToMainThread(std::function<void()> task) {
    // The copy keeps the queue alive through post even if another thread replaces it, and post
    // runs without installedMutex held.
    if (auto queue = mainQueue()) {
        queue->post(std::move(task));
        return;
    }
    logf("postToMainThread: no main queue is installed; a task was dropped");
}

} // namespace ondabar
