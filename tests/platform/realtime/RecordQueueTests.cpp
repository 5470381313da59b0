// The render thread's record queue: order, capacity and the count of dropped records, then one
// producer and one consumer on two threads at odd capacities and an odd record size, every record
// arriving once and in order.

#include "platform/realtime/RecordQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace ondabar::realtime {
namespace {

// 29 bytes of payload besides the sequence number: a copy is never one machine word, so a torn
// copy shows as a payload that disagrees with its number.
struct Record {
    uint64_t sequence = 0;
    std::array<uint8_t, 29> payload{};
    void fill(uint64_t n) {
        sequence = n;
        payload.fill(static_cast<uint8_t>(n * 7 + 3));
    }
    bool whole() const {
        for (uint8_t b : payload)
            if (b != static_cast<uint8_t>(sequence * 7 + 3))
                return false;
        return true;
    }
};

TEST(RecordQueue, KeepsOrderHoldsItsCapacityAndCountsWhatItDrops) {
    RecordQueue<Record, 3> queue;
    Record r;
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.pop(r));
    for (uint64_t n = 1; n <= 3; ++n) {
        r.fill(n);
        EXPECT_TRUE(queue.push(r)) << n;
    }
    r.fill(4);
    EXPECT_FALSE(queue.push(r)) << "full";
    EXPECT_FALSE(queue.push(r));
    EXPECT_EQ(queue.takeDroppedCount(), 2u);
    EXPECT_EQ(queue.takeDroppedCount(), 0u) << "taken";
    // Around the end of the storage several times: the indices wrap at a capacity that is not a
    // power of two.
    uint64_t expected = 1;
    for (uint64_t n = 5; n < 40; ++n) {
        ASSERT_TRUE(queue.pop(r));
        EXPECT_EQ(r.sequence, expected);
        EXPECT_TRUE(r.whole());
        expected = expected == 3 ? 5 : expected + 1;
        r.fill(n);
        ASSERT_TRUE(queue.push(r));
    }
    EXPECT_FALSE(queue.empty());
}

template <size_t Capacity> void streamAcrossTwoThreads() {
    SCOPED_TRACE("capacity " + std::to_string(Capacity));
    constexpr uint64_t kRecords = 60000;
    RecordQueue<Record, Capacity> queue;
    std::atomic<uint64_t> refused{0};
    std::thread producer([&] {
        Record r;
        for (uint64_t n = 1; n <= kRecords;) {
            r.fill(n);
            // As the render thread does, a refused record is pushed again later.
            if (queue.push(r)) {
                ++n;
            } else {
                refused.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::yield();
            }
        }
    });
    uint64_t expected = 1;
    std::string why;
    Record r;
    while (expected <= kRecords && why.empty()) {
        if (!queue.pop(r)) {
            std::this_thread::yield();
            continue;
        }
        if (r.sequence != expected)
            why = "record " + std::to_string(r.sequence) + " where " + std::to_string(expected) + " was due";
        else if (!r.whole())
            why = "record " + std::to_string(r.sequence) + " torn";
        ++expected;
    }
    producer.join();
    const uint64_t dropped = queue.takeDroppedCount();
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_FALSE(queue.pop(r)) << "nothing after the last record";
    EXPECT_EQ(dropped, refused.load()) << "every refusal counted once";
}

TEST(RecordQueue, OneProducerAndOneConsumerLoseNothingAndRepeatNothing) {
    streamAcrossTwoThreads<1>();
    streamAcrossTwoThreads<3>();
    streamAcrossTwoThreads<7>();
    streamAcrossTwoThreads<255>();
}

} // namespace
} // namespace ondabar::realtime
