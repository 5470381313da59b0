#pragma once

// What the player tests share: the process's main thread for a test (a loop thread with a
// RunLoopMainQueue installed), and the thread-safe list of event lines that the tests' recording
// delegates write into and wait on.

#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondabar::testing {

// The process's main thread for a test: installed as the main queue while it lives.
class MainThread {
public:
    MainThread() { installMainQueue(std::make_shared<RunLoopMainQueue>(loop_.loop())); }
    ~MainThread() { installMainQueue(nullptr); }
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;
    LoopThread& loop() { return loop_; }
    std::thread::id id() const { return loop_.threadId(); }

private:
    LoopThread loop_;
};

// Event lines in the order they arrived, with the thread each arrived on. `add` may be called
// from any thread; every query takes a copy under the lock, so it may too. Waits use
// `defaultTimeout` unless given one.
class EventLog {
public:
    explicit EventLog(std::chrono::milliseconds defaultTimeout = std::chrono::seconds(10))
        : defaultTimeout_(defaultTimeout) {}

    // Runs on the adding thread after the line is recorded; set it before events can arrive.
    std::function<void(const std::string&)> onEvent;

    void add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            threads_.push_back(std::this_thread::get_id());
        }
        changed_.notify_all();
        if (onEvent)
            onEvent(line);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        threads_.clear();
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    bool has(const std::string& line) const {
        const auto all = events();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : events())
            if (line.starts_with(prefix))
                out.push_back(line);
        return out;
    }
    size_t countStartingWith(const std::string& prefix) const { return linesStartingWith(prefix).size(); }
    bool hasPrefix(const std::string& prefix) const { return countStartingWith(prefix) > 0; }
    // Index of the first line that begins with `prefix`, or -1.
    long indexOf(const std::string& prefix) const {
        const auto all = events();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].starts_with(prefix))
                return static_cast<long>(i);
        return -1;
    }

    bool waitFor(const std::string& line) const { return waitFor(line, defaultTimeout_); }
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout) const {
        return waitUntil(timeout, [&](const std::string& l) { return l == line; });
    }
    bool waitForPrefix(const std::string& prefix) const { return waitForPrefix(prefix, defaultTimeout_); }
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) const {
        return waitUntil(timeout, [&](const std::string& l) { return l.starts_with(prefix); });
    }

private:
    template <typename P> bool waitUntil(std::chrono::milliseconds timeout, P&& matches) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return std::any_of(lines_.begin(), lines_.end(), matches); });
    }

    const std::chrono::milliseconds defaultTimeout_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;       // guarded by mutex_
    std::vector<std::thread::id> threads_; // guarded by mutex_
};

} // namespace ondabar::testing
