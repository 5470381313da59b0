#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

// The threads a server answers its connections on: at most `maxThreads` at once, each joined
// after its work is done (finished ones are joined whenever a new one starts, the rest by
// joinAll). Any thread may call start and running; joinAll is for the owner's stop.

namespace ondabar::http {

class ThreadSet {
public:
    explicit ThreadSet(size_t maxThreads = std::numeric_limits<size_t>::max());
    ~ThreadSet(); // joinAll()
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Runs `work` on a new thread; false (and `work` never runs) when `maxThreads` are running or
    // the system has no thread to give.
    bool start(std::function<void()> work);
    size_t running() const { return running_.load(std::memory_order_acquire); }
    // Waits for every thread started so far.
    void joinAll();

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> isDone{false};
    };
    void reapFinishedLocked();

    const size_t maxThreads_;
    std::atomic<size_t> running_{0};
    std::mutex mutex_; // guards workers_
    std::list<Worker> workers_;
};

} // namespace ondabar::http
