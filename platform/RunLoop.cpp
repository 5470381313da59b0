/*
 * Runs one thread's tasks, timers and descriptor callbacks around a single poll call. Each pass of
 * runOnce runs queued tasks, then due timers, and polls only when neither had work. Other threads
 * reach the loop through mutex-guarded queues and an eventfd that ends a wait in progress.
 * Callbacks run with no lock held, so they may add tasks and timers or stop the loop. Callbacks
 * are released late when they are still running, because destroying a std::function during its own
 * call would destroy its captures.
 */
#include "platform/RunLoop.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ondabar {

namespace {
thread_local RunLoop* currentLoop = nullptr;

// Marks the calling thread as running `loop` for the lifetime of the guard (nested runs restore
// the outer loop).
class CurrentLoopScope {
public:
    explicit CurrentLoopScope(RunLoop* loop)
        : previous_(currentLoop) {
        currentLoop = loop;
    }
    ~CurrentLoopScope() { currentLoop = previous_; }

private:
    RunLoop* previous_;
};
} // namespace

Timer::Timer(std::chrono::milliseconds interval, bool repeats, Callback callback)
    : interval_(std::max(interval, std::chrono::milliseconds(0)))
    , repeats_(repeats)
    , callback_(std::move(callback)) {}

void Timer::invalidate() {
    // The exchange lets only the first call go on to the release; a one-shot timer is already
    // invalid while it fires, so invalidating it from its callback ends here.
    if (!valid_.exchange(false, std::memory_order_acq_rel))
        return;
    // A callback that is running right now is released by fire() once it returns.
    if (!firing_)
        callback_ = nullptr;
}

void Timer::fire() {
    if (!valid_.load(std::memory_order_acquire) || !callback_)
        return;
    if (!repeats_)
        valid_.store(false, std::memory_order_release);
    firing_ = true;
    callback_(*this);
    firing_ = false;
    // Covers both a one-shot timer and a repeating one invalidated by its own callback, where
    // invalidate() left the callback in place.
    if (!valid_.load(std::memory_order_acquire))
        callback_ = nullptr;
}

FdSource::FdSource(int fd, short events, Callback callback)
    : fd_(fd)
    , events_(events)
    , callback_(std::move(callback)) {}

void FdSource::close() {
    valid_ = false;
    if (!dispatching_)
        callback_ = nullptr;
}

RunLoop::RunLoop()
    : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() {
    shutdown();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

RunLoop* RunLoop::current() {
    return currentLoop;
}

void RunLoop::perform(std::function<void()> task) {
    {
        std::lock_guard lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    // The task must be in the queue before the wake-up; the other way round, the loop could drain
    // the wake-up, find no task and go back to waiting.
    wakeUp();
}

void RunLoop::wakeUp() {
    const uint64_t one = 1;
    // The counter saturates long before it matters; a failed write means a wake-up is pending.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void RunLoop::stop() {
    stopRequested_.store(true, std::memory_order_release);
    wakeUp();
}

void RunLoop::drainWakeFd() {
    uint64_t value;
    // A read resets the eventfd counter to zero, so the next one fails at once on the non-blocking
    // descriptor and ends the loop.
    while (::read(wakeFd_, &value, sizeof value) > 0) {
    }
}

// Takes the whole queue in one swap and runs it unlocked. A task that calls perform() adds to the
// emptied queue, so its new task waits for the next pass and cannot keep this one going.
bool RunLoop::runTasks() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(tasksMutex_);
        batch.swap(tasks_);
    }
    if (batch.empty())
        return false;
    for (auto& task : batch) {
        task();
        task = nullptr; // release what the task holds before the next one runs
    }
    return true;
}

void RunLoop::insertTimer(std::shared_ptr<Timer> timer, uint64_t fireTimeNs) {
    std::lock_guard lock(timersMutex_);
    timer->fireTimeNs_ = fireTimeNs;
    // The sequence number breaks ties, so timers due at the same nanosecond fire in the order they
    // were inserted.
    timers_.push_back(TimerEntry{fireTimeNs, timerSequence_++, std::move(timer)});
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

bool RunLoop::fireDueTimers(uint64_t nowNs) {
    bool fired = false;
    // Only timers due at the start of this pass fire now; a timer re-armed by its own firing, or
    // added by a callback, waits for the next pass.
    std::vector<std::shared_ptr<Timer>> due;
    {
        std::lock_guard lock(timersMutex_);
        while (!timers_.empty() && timers_.front().fireTimeNs <= nowNs) {
            std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
            auto timer = std::move(timers_.back().timer);
            timers_.pop_back();
            // Invalidated timers stay in the heap until their time comes and are discarded here.
            if (timer->isValid())
                due.push_back(std::move(timer));
        }
    }
    for (auto& timer : due) {
        // An earlier callback of this pass may have invalidated this timer.
        if (!timer->isValid())
            continue;
        fired = true;
        if (timer->repeats()) {
            // Missed periods are skipped rather than fired in a burst.
            const uint64_t intervalNs = static_cast<uint64_t>(timer->interval().count()) * 1'000'000ull;
            // The next time counts from the due time, so small delays don't add up. With a 100 ms
            // interval due at 1000 ms, a pass at 1030 gives 1100; a pass at 1250 finds 1100
            // already gone and gives 1350. An interval of zero is treated as 1 ms.
            uint64_t next = timer->fireTimeNs_ + std::max<uint64_t>(intervalNs, 1'000'000ull);
            if (next <= nowNs)
                next = nowNs + std::max<uint64_t>(intervalNs, 1'000'000ull);
            insertTimer(timer, next);
        }
        timer->fire();
    }
    return fired;
}

bool RunLoop::hasLiveSources() {
    if (keepAlivePorts_.load(std::memory_order_relaxed) > 0)
        return true;
    for (const auto& source : sources_)
        if (source->isValid())
            return true;
    {
        std::lock_guard lock(timersMutex_);
        for (const auto& entry : timers_)
            if (entry.timer->isValid())
                return true;
    }
    // Another thread may have added a task since runTasks() looked; counting it keeps runOnce from
    // reporting Finished with work queued.
    std::lock_guard lock(tasksMutex_);
    return !tasks_.empty();
}

std::shared_ptr<Timer> RunLoop::scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                              Timer::Callback callback) {
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(callback));
    const uint64_t fireTimeNs =
        monotonicNs() + static_cast<uint64_t>(std::max<int64_t>(interval.count(), 0)) * 1'000'000ull;
    insertTimer(timer, fireTimeNs);
    if (!isCurrent())
        wakeUp(); // a waiting loop recomputes its poll timeout
    return timer;
}

std::shared_ptr<FdSource> RunLoop::addFdSource(int fd, short events, FdSource::Callback callback) {
    auto source = std::make_shared<FdSource>(fd, events, std::move(callback));
    sources_.push_back(source);
    wakeUp();
    return source;
}

RunLoop::RunResult RunLoop::runOnce(std::chrono::milliseconds timeout) {
    CurrentLoopScope scope(this);
    const uint64_t deadlineNs =
        monotonicNs() + static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0)) * 1'000'000ull;
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<FdSource>> polled;

    for (;;) {
        // The exchange consumes the request, so one stop() ends one run. It is checked again after
        // the tasks, so that a task calling stop() gives Stopped rather than Handled.
        if (stopRequested_.exchange(false, std::memory_order_acq_rel))
            return RunResult::Stopped;

        bool handled = runTasks();
        if (stopRequested_.exchange(false, std::memory_order_acq_rel))
            return RunResult::Stopped;
        // The call stands left of the || so that timers are checked even when tasks have already
        // run.
        handled = fireDueTimers(monotonicNs()) || handled;
        if (handled)
            return RunResult::Handled;

        std::erase_if(sources_, [](const std::shared_ptr<FdSource>& s) { return !s->isValid(); });
        if (!hasLiveSources())
            return RunResult::Finished;

        const uint64_t nowNs = monotonicNs();
        // Checked after tasks and timers, so even a run with a zero timeout handles those that are
        // ready.
        if (nowNs >= deadlineNs)
            return RunResult::TimedOut;
        // The wait ends at the deadline or the first timer, whichever is earlier. A timer due in
        // 1.2 ms gives a 2 ms wait.
        uint64_t waitUntilNs = deadlineNs;
        {
            std::lock_guard lock(timersMutex_);
            if (!timers_.empty())
                waitUntilNs = std::min(waitUntilNs, timers_.front().fireTimeNs);
        }
        // Round up so a timer is never polled for as "not yet due" in a busy loop.
        const int waitMs =
            waitUntilNs > nowNs ? static_cast<int>((waitUntilNs - nowNs + 999'999) / 1'000'000) : 0;

        fds.clear();
        polled.clear();
        // The wake descriptor takes slot 0, so fds[i] belongs to polled[i - 1]. The shared
        // references in polled keep each source alive, and leave callbacks free to add to sources_
        // during the dispatch.
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        for (const auto& source : sources_) {
            if (!source->isValid())
                continue;
            fds.push_back(pollfd{source->fd(), source->events(), 0});
            polled.push_back(source);
        }
        const int ready = ::poll(fds.data(), fds.size(), waitMs);
        if (ready < 0) {
            // A signal only restarts the pass; the deadline was fixed at entry, so interruptions
            // do not lengthen the run.
            if (errno == EINTR)
                continue;
            return RunResult::TimedOut;
        }
        if (fds[0].revents & POLLIN)
            drainWakeFd();
        bool dispatched = false;
        for (size_t i = 1; i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            auto& source = polled[i - 1];
            // A callback earlier in this round may have closed this source, even though poll
            // reported events for it.
            if (revents == 0 || !source->isValid() || !source->callback_)
                continue;
            source->dispatching_ = true;
            source->callback_(*source, revents);
            source->dispatching_ = false;
            if (!source->isValid())
                source->callback_ = nullptr;
            dispatched = true;
        }
        // After a mere wake-up or an elapsed wait, the loop goes round again to pick up the task,
        // timer or stop request behind it.
        if (dispatched)
            return RunResult::Handled;
    }
}

void RunLoop::run() {
    for (;;) {
        // A day is 86,400,000 ms, which fits the int that poll takes; when it passes, the loop
        // simply starts another run.
        const RunResult result = runOnce(std::chrono::hours(24));
        if (result == RunResult::Stopped || result == RunResult::Finished)
            return;
    }
}

void RunLoop::shutdown() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    // Destroyed outside the lock, because destructors of captured objects may call perform(),
    // which takes the same mutex. The timers below are handled the same way.
    tasks.clear();
    std::vector<TimerEntry> timers;
    {
        std::lock_guard lock(timersMutex_);
        timers.swap(timers_);
    }
    for (auto& entry : timers)
        entry.timer->invalidate();
    auto sources = std::move(sources_);
    sources_.clear();
    for (auto& source : sources)
        source->close();
}

} // namespace ondabar
