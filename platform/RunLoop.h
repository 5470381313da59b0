#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ondabar {

class RunLoop;

// A timer of a run loop. Its callback runs on the loop's thread. A one-shot timer fires once and
// then releases its callback (and whatever the callback holds, typically a shared reference to
// its target); a repeating timer fires every interval until it is invalidated. Invalidate on the
// loop's thread; invalidating from inside the callback is allowed.
class Timer {
public:
    using Callback = std::function<void(Timer&)>;

    // Stops the timer; the callback and what it holds are released (after the current call if the
    // timer is firing right now).
    void invalidate();
    bool isValid() const { return valid_.load(std::memory_order_acquire); }
    bool repeats() const { return repeats_; }
    std::chrono::milliseconds interval() const { return interval_; }

    Timer(std::chrono::milliseconds interval, bool repeats, Callback callback);

private:
    friend class RunLoop;
    void fire();

    const std::chrono::milliseconds interval_;
    const bool repeats_;
    std::atomic<bool> valid_{true};
    bool firing_ = false; // loop thread only
    Callback callback_;   // loop thread only
    uint64_t fireTimeNs_ = 0;
};

// A file descriptor watched by a run loop. The callback runs on the loop's thread with the poll
// events that occurred (POLLIN, POLLOUT, POLLERR, POLLHUP). Close it from the loop's thread; a
// source may close itself (or any other source) from inside its callback.
class FdSource {
public:
    using Callback = std::function<void(FdSource&, short revents)>;

    FdSource(int fd, short events, Callback callback);

    int fd() const { return fd_; }
    // Which events to wait for (POLLIN and/or POLLOUT); takes effect at the next poll.
    void setEvents(short events) { events_ = events; }
    short events() const { return events_; }
    // Stops watching; the descriptor itself is not closed (its owner closes it).
    void close();
    bool isValid() const { return valid_; }

private:
    friend class RunLoop;
    const int fd_;
    short events_;
    bool valid_ = true;
    bool dispatching_ = false;
    Callback callback_;
};

// The run loop of one thread (the playback thread, a command-line tool's main thread, a test's
// loop thread). Tasks may be added from any thread and run on the loop's thread in the order they
// were added. Timers and descriptor sources fire on the loop's thread.
//
// A loop runs while it has something to wait for: a timer, a descriptor source, or a keep-alive
// port (a source that nothing signals). Without any of them `runOnce` returns `Finished` at once.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    enum class RunResult { Handled, TimedOut, Stopped, Finished };

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop running on the calling thread, or null.
    static RunLoop* current();
    bool isCurrent() const { return current() == this; }

    // Any thread. Adds a task and wakes the loop.
    void perform(std::function<void()> task);
    // Any thread. Makes a waiting `runOnce` look at its tasks and sources again.
    void wakeUp();
    // Any thread. Makes the running (or the next) `runOnce` return `Stopped`.
    void stop();

    // Runs on the calling thread until it has handled a batch of tasks, a timer or a source, until
    // the timeout passes, or until stopped.
    RunResult runOnce(std::chrono::milliseconds timeout);
    // Runs until stopped (or until there is nothing left to wait for).
    void run();

    // Adds a timer whose first firing is `interval` from now. Callable from any thread.
    std::shared_ptr<Timer> scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                         Timer::Callback callback);
    // Adds a descriptor source. Loop's thread, or before the loop first runs.
    std::shared_ptr<FdSource> addFdSource(int fd, short events, FdSource::Callback callback);

    // Keeps the loop alive with no other source, like a port that nothing signals.
    void addKeepAlivePort() { keepAlivePorts_.fetch_add(1, std::memory_order_relaxed); }
    void removeKeepAlivePort() { keepAlivePorts_.fetch_sub(1, std::memory_order_relaxed); }

    // Drops every task, timer and source (releasing what their callbacks hold). The owning thread
    // calls it as its last act, which also breaks reference cycles through timer callbacks.
    void shutdown();

private:
    struct TimerEntry {
        uint64_t fireTimeNs;
        uint64_t sequence;
        std::shared_ptr<Timer> timer;
        bool operator>(const TimerEntry& other) const {
            return fireTimeNs != other.fireTimeNs ? fireTimeNs > other.fireTimeNs : sequence > other.sequence;
        }
    };

    bool runTasks();
    bool fireDueTimers(uint64_t nowNs);
    void insertTimer(std::shared_ptr<Timer> timer, uint64_t fireTimeNs);
    bool hasLiveSources();
    void drainWakeFd();

    const int wakeFd_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> keepAlivePorts_{0};

    std::mutex tasksMutex_; // guards tasks_
    std::deque<std::function<void()>> tasks_;

    std::mutex timersMutex_;         // guards timers_ and timerSequence_; never held while a timer fires
    std::vector<TimerEntry> timers_; // min-heap on fire time
    uint64_t timerSequence_ = 0;

    // Loop thread only.
    std::vector<std::shared_ptr<FdSource>> sources_;
};

} // namespace ondabar
