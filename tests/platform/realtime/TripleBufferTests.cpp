#include "platform/realtime/TripleBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace ondabar::realtime {
namespace {

// A value whose fields must always agree: a torn read shows as a mismatch. An odd size, so the
// copy is not one machine word.
struct Stamp {
    std::array<uint64_t, 13> fields{};
    void set(uint64_t v) { fields.fill(v); }
    bool whole() const {
        for (uint64_t f : fields)
            if (f != fields[0])
                return false;
        return true;
    }
};

TEST(TripleBuffer, TheReaderSeesTheNewestValue) {
    TripleBuffer<int> buffer(7);
    EXPECT_EQ(buffer.latest(), 7);
    buffer.publish(1);
    buffer.publish(2);
    EXPECT_EQ(buffer.latest(), 2);
    EXPECT_EQ(buffer.latest(), 2); // nothing fresh: the same value again
    buffer.publish(3);
    EXPECT_EQ(buffer.latest(), 3);
}

TEST(TripleBuffer, ConcurrentReaderNeverSeesATornOrOlderValue) {
    TripleBuffer<Stamp> buffer;
    constexpr uint64_t kValues = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        Stamp s;
        for (uint64_t v = 1; v <= kValues; ++v) {
            s.set(v);
            buffer.publish(s);
        }
        done = true;
    });
    uint64_t last = 0;
    uint64_t reads = 0;
    bool torn = false, backwards = false;
    while (!done.load() || last != kValues) {
        const Stamp& s = buffer.latest();
        torn |= !s.whole();
        backwards |= s.fields[0] < last;
        last = s.fields[0];
        ++reads;
    }
    writer.join();
    EXPECT_FALSE(torn);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(last, kValues);
    EXPECT_GT(reads, 0u);
}

} // namespace
} // namespace ondabar::realtime
