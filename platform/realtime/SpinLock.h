#pragma once

// A spin lock for a few loads and stores between threads, the render thread among them. Never
// hold it across a call that can block or take another lock. Satisfies Lockable, so
// std::lock_guard and std::unique_lock work with it.

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ondabar::realtime {

class SpinLock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            while (flag_.test(std::memory_order_relaxed))
                pause();
        }
    }
    bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

} // namespace ondabar::realtime
