// The PCM ring buffer: its regions and wrap-around, resets, and a producer and a consumer on two
// threads at odd sizes for seconds, every frame arriving once and in order.

#include "engine/PcmRingBuffer.h"
#include "tests/common/LoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ondabar {
namespace {

// Writes frames numbered from `*next` into a region (both samples of a frame carry its number).
void produceNumbers(PcmRingBuffer& buffer, uint32_t frames, uint32_t* next) {
    const PcmRegion room = buffer.producerFreeRegion();
    ASSERT_GE(room.frames(), frames);
    auto write = [&](uint8_t* at, uint32_t n) {
        auto* samples = reinterpret_cast<uint16_t*>(at);
        for (uint32_t i = 0; i < n; ++i, ++*next)
            samples[2 * i] = samples[2 * i + 1] = static_cast<uint16_t>(*next);
    };
    const uint32_t first = std::min(frames, room.firstFrames);
    write(room.first, first);
    write(room.second, frames - first);
    buffer.producerCommit(frames);
}

// The producer role belongs to one thread: the test's consumer thread never produces.
TEST(PcmRingBuffer, FreeAndUsedRegionsWrapAtTheEnd) {
    PcmRingBuffer buffer(10);
    testing::LoopThread producer;
    producer.sync([&] {
        uint32_t next = 0;
        produceNumbers(buffer, 7, &next);
    });
    EXPECT_EQ(buffer.usedFrameCount(), 7u);
    uint16_t out[2 * 10];
    EXPECT_EQ(buffer.consumerRead(out, 5), 5u);
    EXPECT_EQ(out[2 * 4], 4);
    EXPECT_EQ(buffer.frameStartIndex(), 5u);
    producer.sync([&] {
        // Free: 3 frames at the end, then 5 from the start.
        const PcmRegion room = buffer.producerFreeRegion();
        EXPECT_EQ(room.firstFrames, 3u);
        EXPECT_EQ(room.secondFrames, 5u);
        EXPECT_EQ(room.second, buffer.storage());
        uint32_t next = 7;
        produceNumbers(buffer, 8, &next);
        EXPECT_EQ(buffer.producerFreeRegion().frames(), 0u) << "full";
    });
    EXPECT_EQ(buffer.usedFrameCount(), 10u);
    EXPECT_EQ(buffer.consumerRead(out, 10), 10u);
    for (uint16_t i = 0; i < 10; ++i)
        ASSERT_EQ(out[2 * i], 5 + i) << "across the end of the storage";
    // Silenced reads consume all the same.
    producer.sync([&] {
        uint32_t next = 15;
        produceNumbers(buffer, 4, &next);
    });
    EXPECT_EQ(buffer.consumerRead(out, 10, /*silenced=*/true), 4u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(buffer.usedFrameCount(), 0u);
}

TEST(PcmRingBuffer, AResetEmptiesItAndTheProducerGoesOn) {
    PcmRingBuffer buffer(8);
    testing::LoopThread producer;
    uint32_t next = 0;
    producer.sync([&] { produceNumbers(buffer, 6, &next); });
    buffer.reset(); // any thread may reset
    EXPECT_EQ(buffer.usedFrameCount(), 0u);
    uint16_t out[2 * 8];
    EXPECT_EQ(buffer.consumerRead(out, 8), 0u);
    producer.sync([&] {
        EXPECT_EQ(buffer.producerFreeRegion().frames(), 8u);
        produceNumbers(buffer, 3, &next);
    });
    EXPECT_EQ(buffer.consumerRead(out, 8), 3u);
    EXPECT_EQ(out[0], 6) << "the frames after the reset, not the discarded ones";
}

// One producer and one consumer at odd sizes (and a capacity that divides none of them), until
// the consumer has seen a few seconds of audio (however long a loaded machine takes for that; a
// minute at most): every frame arrives once, in order, and the counters never leave their range.
// ThreadSanitizer watches the interplay; a third thread resets now and then in the second part,
// after which the consumer must only ever see later frames than it saw before. Each frame holds
// its 32-bit number (low half left, high half right): while a loaded machine keeps the consumer
// waiting, resets let the producer write far more than 16 bits can count.
TEST(PcmRingBuffer, ProducerAndConsumerOnTwoThreadsLoseNothingAndRepeatNothing) {
    for (const bool withResets : {false, true}) {
        SCOPED_TRACE(withResets ? "with resets" : "without resets");
        PcmRingBuffer buffer(4099);
        std::atomic<bool> done{false};
        std::atomic<bool> failed{false};
        std::atomic<uint64_t> framesSeen{0};
        constexpr uint64_t kEnough = 200000;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::thread producer([&] {
            static constexpr uint32_t kSizes[] = {1, 7, 1000, 333, 4099, 2, 1531};
            uint32_t next = 0;
            for (size_t i = 0;
                 framesSeen.load() < kEnough && !failed.load() && std::chrono::steady_clock::now() < deadline;
                 ++i) {
                const PcmRegion room = buffer.producerFreeRegion();
                const uint32_t frames = std::min(kSizes[i % std::size(kSizes)], room.frames());
                if (frames == 0) {
                    std::this_thread::yield();
                    continue;
                }
                auto write = [&](uint8_t* at, uint32_t n) {
                    auto* samples = reinterpret_cast<uint16_t*>(at);
                    for (uint32_t f = 0; f < n; ++f, ++next) {
                        samples[2 * f] = static_cast<uint16_t>(next);
                        samples[2 * f + 1] = static_cast<uint16_t>(next >> 16);
                    }
                };
                const uint32_t first = std::min(frames, room.firstFrames);
                write(room.first, first);
                write(room.second, frames - first);
                buffer.producerCommit(frames);
            }
            done = true;
        });
        std::thread resetter([&] {
            while (withResets && !done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                buffer.reset();
            }
        });
        static constexpr uint32_t kReads[] = {512, 3, 4096, 1, 777, 1024};
        std::vector<uint16_t> out(2 * 4096);
        uint32_t expected = 0;
        std::string why;
        bool started = false;
        for (size_t i = 0; !done.load() || buffer.usedFrameCount() > 0; ++i) {
            const uint32_t used = buffer.usedFrameCount();
            if (used > buffer.totalFrameCount()) {
                why = "used " + std::to_string(used);
                failed = true;
            }
            const uint32_t n = buffer.consumerRead(out.data(), kReads[i % std::size(kReads)]);
            for (uint32_t f = 0; f < n; ++f) {
                const uint32_t number = out[2 * f] | static_cast<uint32_t>(out[2 * f + 1]) << 16;
                if (withResets && (!started || number != expected)) {
                    // After a reset the frames jump forward, never back and never repeated.
                    if (started && number < expected) {
                        why = "frame " + std::to_string(number) + " after " + std::to_string(expected - 1) +
                              " (" + std::to_string(f) + " of " + std::to_string(n) + ")";
                        failed = true;
                    }
                    started = true;
                } else if (!withResets && number != expected) {
                    why =
                        "frame " + std::to_string(number) + " where " + std::to_string(expected) + " was due";
                    failed = true;
                }
                expected = number + 1;
            }
            framesSeen += n;
            if (n == 0)
                std::this_thread::yield();
            if (failed.load())
                break;
        }
        producer.join();
        resetter.join();
        EXPECT_FALSE(failed.load()) << why;
        EXPECT_GE(framesSeen.load(), kEnough);
    }
}

} // namespace
} // namespace ondabar
