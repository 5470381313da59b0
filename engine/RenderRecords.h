#pragma once

// What the render thread hands to the playback thread: fixed-size records in a single-producer,
// single-consumer queue without locks. The render thread observes (a change of state it would
// make, the end of an item, a stream title's first frame played, an equalizer switch to make)
// and the playback thread acts (runs the state setter with its announcement, ends the item and
// starts the next, announces the title, rebuilds the graph).
//
// Threads: `push` on the render thread only; `pop` by one thread at a time (the playback thread,
// or a thread that has taken over the player's playback side after it ended, under the player's
// mutex). Neither blocks, allocates or locks.

#include "engine/RPLAudioPlayerTypes.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace ondabar {

struct RenderRecord {
    enum class Kind : uint8_t {
        // The render thread would set `state` (Playing after frames flowed or after the seek
        // grace, Rebuffering on an underrun). It saw the state of `stateGeneration`; the change
        // is made only while no other change has come since.
        StateObserved,
        // The item of entry `entrySerial` played its last frame; `frame` is its played frame count.
        ItemEnded,
        // The wanted equalizer setting differs from the chain: rebuild the chain.
        EqualizerSwitch,
        // Entry `entrySerial` has played the first frame of the stream title it published
        // (`frame` is its played frame count then): announce the titles that are due.
        TitleReached,
    };
    Kind kind = Kind::StateObserved;
    RPLAudioPlayerInternalState state = RPLAudioPlayerInternalState::Initialised;
    uint32_t stateGeneration = 0;
    uint64_t entrySerial = 0;
    int64_t frame = 0;
};

template <size_t Capacity> class RenderRecordQueue {
    static_assert((Capacity & (Capacity - 1)) == 0, "a power of two");

public:
    // Render thread. False when the queue is full (the record is dropped and counted).
    bool push(const RenderRecord& record) noexcept {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= Capacity) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        records_[tail & (Capacity - 1)] = record;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    // Consumer. False when there is nothing.
    bool pop(RenderRecord& record) noexcept {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return false;
        record = records_[head & (Capacity - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    bool empty() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }
    // Records lost to a full queue since the last call (consumer).
    uint64_t takeDroppedCount() noexcept { return dropped_.exchange(0, std::memory_order_relaxed); }

private:
    std::array<RenderRecord, Capacity> records_{};
    std::atomic<uint64_t> head_{0}; // consumer
    std::atomic<uint64_t> tail_{0}; // producer
    std::atomic<uint64_t> dropped_{0};
};

} // namespace ondabar
