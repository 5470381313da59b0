#pragma once

// A single-writer, single-reader triple buffer: the writer fills its back slot and swaps it with
// the middle one; the reader swaps the middle slot with its front one when a fresh value is
// there. Neither side ever waits or allocates, and the reader always sees a whole value, the
// newest one published before its call (or a newer one). The equalizer publishes its
// coefficients to the render thread this way.
//
// Roles: one writer thread at a time (callers serialise `publish`), one reader thread at a time
// (the render thread).

#include <atomic>
#include <cstdint>

namespace ondabar::realtime {

template <typename T> class TripleBuffer {
public:
    TripleBuffer() = default;
    explicit TripleBuffer(const T& initial) {
        for (T& slot : slots_)
            slot = initial;
    }
    TripleBuffer(const TripleBuffer&) = delete;
    TripleBuffer& operator=(const TripleBuffer&) = delete;

    // Writer.
    void publish(const T& value) {
        slots_[back_] = value;
        const uint32_t previous = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel);
        back_ = previous & kIndexMask;
    }

    // Reader: the newest published value; valid until the reader's next call.
    const T& latest() {
        if (middle_.load(std::memory_order_relaxed) & kFresh) {
            const uint32_t previous = middle_.exchange(front_, std::memory_order_acq_rel);
            front_ = previous & kIndexMask;
        }
        return slots_[front_];
    }

private:
    static constexpr uint32_t kFresh = 4;
    static constexpr uint32_t kIndexMask = 3;
    T slots_[3]{};
    std::atomic<uint32_t> middle_{1};
    uint32_t back_ = 2;  // writer only
    uint32_t front_ = 0; // reader only
};

} // namespace ondabar::realtime
