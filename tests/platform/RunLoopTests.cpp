#include "platform/RunLoop.h"

#include "tests/common/LoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using Result = RunLoop::RunResult;

TEST(RunLoop, TasksRunInOrderOnTheLoopThread) {
    testing::LoopThread thread;
    std::mutex mutex;
    std::vector<int> seen;
    std::atomic<bool> wrongThread{false};
    std::vector<std::thread> producers;
    constexpr int kPerProducer = 500;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                thread.loop()->perform([&, p, i] {
                    if (std::this_thread::get_id() != thread.threadId())
                        wrongThread = true;
                    std::lock_guard lock(mutex);
                    // The value encodes producer and position: item 7 of producer 2 is 2 * 500 + 7
                    // = 1007, and 1007 / 500 gives back 2.
                    seen.push_back(p * kPerProducer + i);
                });
        });
    }
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(thread.waitFor([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 4u * kPerProducer;
    }));
    EXPECT_FALSE(wrongThread);
    // Each producer's tasks keep the order they were added in.
    std::vector<int> last(4, -1);
    for (int value : seen) {
        const int p = value / kPerProducer;
        EXPECT_LT(last[p], value);
        last[p] = value;
    }
}

TEST(RunLoop, RunOnceReturnsForTasksDeadlineStopAndNothingToDo) {
    RunLoop loop;
    EXPECT_EQ(loop.runOnce(1s), Result::Finished) << "no sources: nothing to wait for";

    // The port gives the loop a reason to wait, so an idle run lasts until its deadline instead of
    // returning Finished.
    loop.addKeepAlivePort();
    EXPECT_EQ(loop.runOnce(20ms), Result::TimedOut);

    int ran = 0;
    loop.perform([&] { ++ran; });
    loop.perform([&] { ++ran; });
    EXPECT_EQ(loop.runOnce(1s), Result::Handled);
    EXPECT_EQ(ran, 2) << "one batch holds every task queued before it started";

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        loop.stop();
    });
    // The limit is far longer than the stopper's 20 ms sleep, so a lost stop shows up as TimedOut.
    EXPECT_EQ(loop.runOnce(60s), Result::Stopped);
    stopper.join();

    // A task added by a task runs in the next batch, not the current one.
    int order = 0;
    // The first batch runs only the outer task, which queues the inner one, so order stays 0 until
    // the second runOnce.
    loop.perform([&] { loop.perform([&] { order = 2; }); });
    EXPECT_EQ(loop.runOnce(1s), Result::Handled);
    EXPECT_EQ(order, 0);
    EXPECT_EQ(loop.runOnce(1s), Result::Handled);
    EXPECT_EQ(order, 2);
    loop.removeKeepAlivePort();
}

TEST(RunLoop, PerformFromAnotherThreadWakesAWaitingLoop) {
    RunLoop loop;
    // Without the port the loop would return Finished before the poster wakes up.
    loop.addKeepAlivePort();
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        loop.perform([&] { ran = true; });
    });
    EXPECT_EQ(loop.runOnce(60s), Result::Handled);
    EXPECT_TRUE(ran);
    poster.join();
}

TEST(RunLoop, OneShotTimerFiresOnceAndReleasesItsTarget) {
    RunLoop loop;
    auto target = std::make_shared<int>(0);
    std::weak_ptr<int> weakTarget = target;
    auto timer = loop.scheduleTimer(10ms, false, [target](Timer&) { ++*target; });
    int* counter = target.get();
    // From here the callback's captured copy is the only strong reference, so weakTarget shows
    // when the timer lets go of it.
    target.reset();
    EXPECT_FALSE(weakTarget.expired()) << "the timer holds its target until it fires";
    EXPECT_EQ(loop.runOnce(5s), Result::Handled);
    EXPECT_EQ(*counter, 1) << "fired";
    EXPECT_TRUE(weakTarget.expired()) << "released after firing";
    EXPECT_FALSE(timer->isValid());
    // The fired timer no longer counts as something to wait for.
    EXPECT_EQ(loop.runOnce(50ms), Result::Finished);
}

TEST(RunLoop, RepeatingTimerFiresUntilInvalidatedFromItsCallback) {
    RunLoop loop;
    auto target = std::make_shared<int>(0);
    std::weak_ptr<int> weakTarget = target;
    loop.scheduleTimer(5ms, true, [target](Timer& timer) {
        // The first two firings leave the timer valid; the third raises the count to 3 and ends
        // it, matching the three runOnce calls below.
        if (++*target == 3)
            timer.invalidate();
    });
    int* counter = target.get();
    target.reset();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(loop.runOnce(5s), Result::Handled);
    EXPECT_EQ(*counter, 3);
    EXPECT_TRUE(weakTarget.expired()) << "invalidation releases the target";
    EXPECT_EQ(loop.runOnce(50ms), Result::Finished);
}

TEST(RunLoop, TimersFireInDeadlineOrderAndInvalidatedOnesNever) {
    RunLoop loop;
    std::vector<int> fired;
    // The latest deadline is scheduled first, so firing in insertion order would give 3, 1 and
    // fail.
    loop.scheduleTimer(30ms, false, [&](Timer&) { fired.push_back(3); });
    loop.scheduleTimer(10ms, false, [&](Timer&) { fired.push_back(1); });
    auto cancelled = loop.scheduleTimer(20ms, false, [&](Timer&) { fired.push_back(2); });
    cancelled->invalidate();
    while (loop.runOnce(5s) == Result::Handled) {
    }
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(RunLoop, FdSourcesCanBeAddedAndClosedFromCallbacks) {
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> events;
    std::shared_ptr<FdSource> second;
    loop.addFdSource(fds[0], POLLIN, [&](FdSource& source, short revents) {
        EXPECT_TRUE(revents & POLLIN);
        char c;
        ASSERT_EQ(read(source.fd(), &c, 1), 1);
        events.push_back(std::string("read ") + c);
        source.close(); // a source may close itself
        // ... and add tasks, sources and timers of its own. The timer is added by the second
        // source's callback, so that it cannot be due before that source is served.
        loop.perform([&] { events.push_back("task"); });
        second = loop.addFdSource(fds[1], POLLOUT, [&](FdSource& writable, short) {
            events.push_back("writable");
            writable.close();
            loop.scheduleTimer(1ms, false, [&](Timer&) { events.push_back("timer"); });
        });
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    while (loop.runOnce(5s) == Result::Handled) {
    }
    EXPECT_EQ(events, (std::vector<std::string>{"read x", "task", "writable", "timer"}));
    close(fds[0]);
    close(fds[1]);
}

TEST(RunLoop, TimerScheduledFromAnotherThreadFiresOnTheLoopThread) {
    testing::LoopThread thread;
    std::atomic<bool> onLoopThread{false};
    std::atomic<bool> fired{false};
    thread.loop()->scheduleTimer(5ms, false, [&](Timer&) {
        // Stored before fired, so once the waiting test sees fired set, this result is already in
        // place.
        onLoopThread = std::this_thread::get_id() == thread.threadId();
        fired = true;
    });
    ASSERT_TRUE(thread.waitFor([&] { return fired.load(); }));
    EXPECT_TRUE(onLoopThread);
}

} // namespace
} // namespace ondabar
