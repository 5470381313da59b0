#include "engine/PcmRingBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ondabar {

namespace {

// Zeroed storage from calloc, which takes fresh pages from the kernel (already zero) without
// writing them: a ten-second ring is 1.7 MiB, and clearing it faulted in all its 430 pages on
// the thread that constructs the player, before the player could start anything. Untouched, each
// page is faulted in by the decoding thread when audio first reaches it.
uint8_t* zeroedStorage(size_t sizeBytes) {
    auto* storage = static_cast<uint8_t*>(std::calloc(sizeBytes, 1));
    if (!storage)
        throw std::bad_alloc();
    return storage;
}

} // namespace

PcmRingBuffer::PcmRingBuffer(uint32_t capacityFrames)
    : capacity_(std::max<uint32_t>(capacityFrames, 1))
    , storage_(zeroedStorage(static_cast<size_t>(capacity_) * kFrameSizeInBytes)) {}

uint32_t PcmRingBuffer::usedFrameCount() const {
    // The read position first: it never passes the write position read after it. It is read
    // again after the write position, and the pair is taken only when it has not moved between:
    // a reset from another thread followed by the producer refilling could otherwise pair an old
    // read position with a write position more than the capacity ahead of it. It moves only when
    // the consumer or a reset makes progress, so this retries only then.
    uint64_t read = readPosition_.load(std::memory_order_seq_cst);
    for (;;) {
        const uint64_t write = writePosition_.load(std::memory_order_seq_cst);
        const uint64_t again = readPosition_.load(std::memory_order_seq_cst);
        if (again == read)
            return static_cast<uint32_t>(write - read);
        read = again;
    }
}

uint32_t PcmRingBuffer::frameStartIndex() const {
    return static_cast<uint32_t>(readPosition_.load(std::memory_order_acquire) % capacity_);
}

void PcmRingBuffer::reset() {
    const uint64_t write = writePosition_.load(std::memory_order_seq_cst);
    uint64_t read = readPosition_.load(std::memory_order_seq_cst);
    // Never backwards: a consumer or another reset may have moved it further meanwhile.
    while (read < write && !readPosition_.compare_exchange_weak(read, write, std::memory_order_seq_cst)) {
    }
}

PcmRegion PcmRingBuffer::producerFreeRegion() {
    assertProducer();
    const uint64_t write = writePosition_.load(std::memory_order_relaxed);
    // Read, then claim (the consumer claims, then reads again): a copy this does not see the
    // claim of has seen this read position or a later one.
    const uint64_t read = readPosition_.load(std::memory_order_seq_cst);
    const uint64_t claimed = claimed_.load(std::memory_order_seq_cst);
    const uint64_t low = std::min(read, claimed);
    const uint64_t freeFrames = capacity_ - (write - low);
    PcmRegion region;
    if (freeFrames == 0)
        return region;
    const auto index = static_cast<uint32_t>(write % capacity_);
    region.first = at(write);
    region.firstFrames = static_cast<uint32_t>(std::min<uint64_t>(freeFrames, capacity_ - index));
    if (region.firstFrames < freeFrames) {
        region.second = storage_.get();
        region.secondFrames = static_cast<uint32_t>(freeFrames - region.firstFrames);
    }
    return region;
}

void PcmRingBuffer::producerCommit(uint32_t frames) {
    assertProducer();
    if (frames == 0)
        return;
    const uint64_t write = writePosition_.load(std::memory_order_relaxed);
    writePosition_.store(write + frames, std::memory_order_seq_cst);
}

uint32_t PcmRingBuffer::consumerRead(void* out, uint32_t maxFrames, bool silenced) {
    assertConsumer();
    uint64_t read = readPosition_.load(std::memory_order_seq_cst);
    for (;;) {
        claimed_.store(read, std::memory_order_seq_cst);
        const uint64_t again = readPosition_.load(std::memory_order_seq_cst);
        if (again == read)
            break;
        read = again;
    }
    const uint64_t write = writePosition_.load(std::memory_order_seq_cst);
    const auto frames = static_cast<uint32_t>(std::min<uint64_t>(write - read, maxFrames));
    auto* bytes = static_cast<uint8_t*>(out);
    if (silenced) {
        std::memset(bytes, 0, static_cast<size_t>(frames) * kFrameSizeInBytes);
    } else {
        const auto index = static_cast<uint32_t>(read % capacity_);
        const uint32_t first = std::min(frames, capacity_ - index);
        std::memcpy(bytes, at(read), static_cast<size_t>(first) * kFrameSizeInBytes);
        if (first < frames)
            std::memcpy(bytes + static_cast<size_t>(first) * kFrameSizeInBytes, storage_.get(),
                        static_cast<size_t>(frames - first) * kFrameSizeInBytes);
    }
    uint64_t expected = read;
    const bool released =
        readPosition_.compare_exchange_strong(expected, read + frames, std::memory_order_seq_cst);
    claimed_.store(kNoClaim, std::memory_order_seq_cst);
    if (!released) {
        // Emptied while copying: what was copied belongs to the discarded frames.
        std::memset(bytes, 0, static_cast<size_t>(frames) * kFrameSizeInBytes);
        return 0;
    }
    return frames;
}

void PcmRingBuffer::releaseThreadRoles() {
#ifndef NDEBUG
    producerThread_.store(std::thread::id{});
    consumerThread_.store(std::thread::id{});
#endif
}

namespace {
#ifndef NDEBUG
// Binds a role to the calling thread on first use; later calls must come from that thread.
bool holdsRole(std::atomic<std::thread::id>& role) {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id expected{};
    return role.compare_exchange_strong(expected, self) || expected == self;
}
#endif
} // namespace

void PcmRingBuffer::assertProducer() {
#ifndef NDEBUG
    assert(holdsRole(producerThread_) && "PcmRingBuffer: producer calls come from one thread");
    assert(consumerThread_.load() != std::this_thread::get_id() &&
           "PcmRingBuffer: the consumer never produces");
#endif
}

void PcmRingBuffer::assertConsumer() {
#ifndef NDEBUG
    assert(holdsRole(consumerThread_) && "PcmRingBuffer: consumer calls come from one thread");
    assert(producerThread_.load() != std::this_thread::get_id() &&
           "PcmRingBuffer: the producer never consumes");
#endif
}

} // namespace ondabar
