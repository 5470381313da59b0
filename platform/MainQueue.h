#pragma once

#include <functional>
#include <memory>

namespace ondabar {

class RunLoop;

// The program's main thread, as a queue that other threads post work to. The program installs one
// at start: the tray app its Qt event loop, the command-line tools and tests a RunLoop.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Any thread. Runs `task` on the main thread later, in the order posted; never runs it inline.
    virtual void post(std::function<void()> task) = 0;
};

// Posts to a RunLoop, whose thread is then the main thread.
class RunLoopMainQueue final : public MainQueue {
public:
    explicit RunLoopMainQueue(std::shared_ptr<RunLoop> loop);
    void post(std::function<void()> task) override;
    const std::shared_ptr<RunLoop>& loop() const { return loop_; }

private:
    std::shared_ptr<RunLoop> loop_;
};

// The process-wide main queue. Install it before any player exists; replacing it while posts are
// in flight is allowed (they go to the queue that was installed when they were posted).
void installMainQueue(std::shared_ptr<MainQueue> queue);
std::shared_ptr<MainQueue> mainQueue();

// Posts to the installed main queue; without one the task is dropped and a line is logged.
void postToMainThread(std::function<void()> task);

} // namespace ondabar
