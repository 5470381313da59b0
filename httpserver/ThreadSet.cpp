/*
 * Runs each piece of work on its own thread, up to a limit. A worker marks its record done as its
 * last step, and the next start joins and erases such records, so finished threads do not pile up.
 */
#include "httpserver/ThreadSet.h"

#include <system_error>

namespace ondabar::http {

ThreadSet::ThreadSet(size_t maxThreads)
    : maxThreads_(maxThreads) {}

ThreadSet::~ThreadSet() {
    joinAll();
}

void ThreadSet::reapFinishedLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->isDone.load(std::memory_order_acquire)) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool ThreadSet::start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    reapFinishedLocked();
    if (running_.load(std::memory_order_acquire) >= maxThreads_) {
        return false;
    }
    Worker& worker = workers_.emplace_back();
    // Counted before the thread exists, so its own decrement cannot come first.
    running_.fetch_add(1, std::memory_order_acq_rel);
    try {
        worker.thread = std::thread([this, &worker, work = std::move(work)] {
            work();
            running_.fetch_sub(1, std::memory_order_acq_rel);
            worker.isDone.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // A record without a thread must not stay, as joining it would throw.
        workers_.pop_back();
        running_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

void ThreadSet::joinAll() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it; swapping a list keeps the workers'
        // references to their records valid.
        all.swap(workers_);
    }
    for (Worker& worker : all) {
        worker.thread.join();
    }
}

} // namespace ondabar::http
