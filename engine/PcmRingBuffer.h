#pragma once

// The PCM ring buffer between the playback thread, which decodes into it, and the render thread,
// which plays out of it. Frames are in the canonical format (interleaved signed 16-bit stereo,
// 4 bytes a frame); frames of consecutive items lie back to back with no marker between them.
//
// Threads. One producer (the playback thread) and one consumer (the render thread), without
// locks: the producer only writes the free region and then publishes it with producerCommit; the
// consumer only reads the buffered region and then releases it. Methods are named for the role
// that may call them; debug builds assert that each role stays with one thread and that the two
// roles never share one. `reset` (empty the buffer) and the counters' readers may be called from
// any thread.
//
// Positions are 64-bit frame counts that only grow (the write position, the read position); the
// index into the storage is a position modulo the capacity, and that wrap-around is done here and
// nowhere else. A reset moves the read position up to the write position. The consumer claims
// the frames it is copying before it copies them, so that a reset from another thread cannot
// hand their storage to the producer while the copy is still running; a copy overtaken by a reset
// counts for nothing (its frames were discarded with the rest).

#include "platform/audio/AudioTypes.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

namespace ondabar {

// A run of frames in the storage that may wrap at its end: `first`, then `second` (which starts
// at frame 0 of the storage), each with its frame count.
struct PcmRegion {
    uint8_t* first = nullptr;
    uint32_t firstFrames = 0;
    uint8_t* second = nullptr;
    uint32_t secondFrames = 0;

    uint32_t frames() const { return firstFrames + secondFrames; }
};

class PcmRingBuffer {
public:
    static constexpr uint32_t kFrameSizeInBytes = audio::kCanonicalBytesPerFrame;

    // Zero-filled storage of `capacityFrames` frames (at least 1).
    explicit PcmRingBuffer(uint32_t capacityFrames);
    PcmRingBuffer(const PcmRingBuffer&) = delete;
    PcmRingBuffer& operator=(const PcmRingBuffer&) = delete;

    // ---- Any thread ----
    uint32_t totalFrameCount() const { return capacity_; }
    uint32_t frameSizeInBytes() const { return kFrameSizeInBytes; }
    uint64_t sizeInBytes() const { return static_cast<uint64_t>(capacity_) * kFrameSizeInBytes; }
    // Frames buffered and not yet consumed, 0 to totalFrameCount.
    uint32_t usedFrameCount() const;
    // Index of the oldest buffered frame in the storage, 0 to totalFrameCount - 1.
    uint32_t frameStartIndex() const;
    // Empties the buffer: every buffered frame becomes unreachable (the memory is not cleared).
    void reset();

    // ---- Producer (the decoding thread) ----
    // The free region, from the end of the buffered frames on. Its frames stay free until the
    // producer commits them; more may become free meanwhile.
    PcmRegion producerFreeRegion();
    // Publishes the first `frames` frames of the region last returned by producerFreeRegion.
    void producerCommit(uint32_t frames);

    // ---- Consumer (the render thread) ----
    // Copies up to `maxFrames` buffered frames to `out` (or writes that many frames of silence
    // there when `silenced`, consuming the frames all the same) and releases them. Returns the
    // frames consumed: 0 when nothing is buffered, or when a reset overtook the copy (`out` then
    // holds silence). Never blocks, allocates or locks.
    uint32_t consumerRead(void* out, uint32_t maxFrames, bool silenced = false);

    // The storage itself (tests write patterns into it to see where frames are read from).
    uint8_t* storage() { return storage_.get(); }

    // Debug builds: lets the next producer and consumer calls take their roles afresh (tests that
    // drive one buffer from several threads in turn).
    void releaseThreadRoles();

private:
    static constexpr uint64_t kNoClaim = UINT64_MAX;
    uint8_t* at(uint64_t position) { return storage_.get() + (position % capacity_) * kFrameSizeInBytes; }
    void assertProducer();
    void assertConsumer();

    const uint32_t capacity_;
    struct FreeStorage {
        void operator()(uint8_t* storage) const { std::free(storage); }
    };
    const std::unique_ptr<uint8_t[], FreeStorage> storage_;
    std::atomic<uint64_t> writePosition_{0};  // written by the producer only
    std::atomic<uint64_t> readPosition_{0};   // advanced by the consumer and by reset
    std::atomic<uint64_t> claimed_{kNoClaim}; // the read position of the copy in progress
#ifndef NDEBUG
    std::atomic<std::thread::id> producerThread_{};
    std::atomic<std::thread::id> consumerThread_{};
#endif
};

} // namespace ondabar
