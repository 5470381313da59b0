#pragma once

// The playback thread's synchronous hand-off to the main thread: a task posted to the process's
// main queue, and a wait until the main thread has run it. Closing the bridge (at disposal) ends
// every wait at once and keeps the tasks that have not started from running; a task that has
// started finishes on the main thread while its sender goes on.
//
// Threads: `runAndWait` from any thread but the main thread (the player sends from its playback
// thread, holding none of its locks); `close` and `isClosed` from any thread; the tasks run on
// the main thread. The posted callbacks share the bridge's state, so they may outlive it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ondabar {

class MainThreadBridge {
public:
    MainThreadBridge();
    MainThreadBridge(const MainThreadBridge&) = delete;
    MainThreadBridge& operator=(const MainThreadBridge&) = delete;

    // Runs `task` on the main thread and returns once it has run, or as soon as the bridge is
    // closed (at once when it is closed already, and also when there is no main queue: one log
    // line).
    void runAndWait(std::function<void()> task);
    // From now on nothing is handed over; a wait in progress ends.
    void close();
    bool isClosed() const;

private:
    struct State {
        std::mutex mutex; // guards `closed` and each hand-off's completion flag
        std::condition_variable changed;
        bool closed = false;
    };
    const std::shared_ptr<State> state_;
};

} // namespace ondabar
