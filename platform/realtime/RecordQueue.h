#pragma once

// A single-producer, single-consumer queue of fixed-size records without locks: the render
// thread hands what it observes to another thread this way. Any capacity (a power of two makes
// the index arithmetic a mask). When the queue is full, `push` drops the record and counts it.
//
// Threads: `push` on the producer thread only; `pop` and `takeDroppedCount` by one consumer at a
// time; `empty` anywhere. Nothing blocks, allocates or locks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ondabar::realtime {

template <typename Record, size_t Capacity> class RecordQueue {
    static_assert(Capacity > 0, "room for one record at least");
    static_assert(std::is_trivially_copyable_v<Record>, "records are copied as they are");

public:
    // Producer. False when the queue is full (the record is dropped and counted).
    bool push(const Record& record) noexcept {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= Capacity) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        records_[tail % Capacity] = record;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    // Consumer. False when there is nothing.
    bool pop(Record& record) noexcept {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return false;
        record = records_[head % Capacity];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    bool empty() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }
    // Records lost to a full queue since the last call (consumer).
    uint64_t takeDroppedCount() noexcept { return dropped_.exchange(0, std::memory_order_relaxed); }

    static constexpr size_t capacity() { return Capacity; }

private:
    std::array<Record, Capacity> records_{};
    std::atomic<uint64_t> head_{0}; // written by the consumer
    std::atomic<uint64_t> tail_{0}; // written by the producer
    std::atomic<uint64_t> dropped_{0};
};

} // namespace ondabar::realtime
