// The spin lock excludes: three threads changing two plain fields under it, at odd counts, never
// see them disagree, and no increment is lost (ThreadSanitizer would name a section that the
// lock failed to order).

#include "platform/realtime/SpinLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace ondabar::realtime {
namespace {

TEST(SpinLock, ThreeThreadsNeverOverlapInsideIt) {
    SpinLock lock;
    uint64_t a = 0; // guarded by lock
    uint64_t b = 0; // guarded by lock, always equal to a outside the lock
    std::atomic<uint64_t> disagreements{0};
    constexpr uint64_t kRounds[] = {30011, 20021, 10007};
    std::vector<std::thread> threads;
    for (const uint64_t rounds : kRounds) {
        threads.emplace_back([&, rounds] {
            for (uint64_t i = 0; i < rounds; ++i) {
                if (i % 5 == 0) {
                    while (!lock.try_lock())
                        std::this_thread::yield();
                } else {
                    lock.lock();
                }
                if (a != b)
                    disagreements.fetch_add(1, std::memory_order_relaxed);
                ++a;
                ++b;
                lock.unlock();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::lock_guard guard(lock);
    EXPECT_EQ(disagreements.load(), 0u);
    EXPECT_EQ(a, 30011u + 20021u + 10007u);
    EXPECT_EQ(b, a);
}

TEST(SpinLock, TryLockFailsWhileHeld) {
    SpinLock lock;
    lock.lock();
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

} // namespace
} // namespace ondabar::realtime
