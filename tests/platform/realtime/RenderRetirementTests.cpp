// The deferred release of what the render thread reads: an object replaced while a render cycle
// may still read it lives until that cycle has ended, and is released at the first collection
// after; on two threads, a render thread reading every published object while a publisher
// replaces them never reads one that was released.

#include "platform/realtime/RenderRetirement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace ondabar::realtime {
namespace {

// An odd-sized object whose fields agree while it lives; its destructor spoils them, so a read
// after the release shows (and AddressSanitizer or ThreadSanitizer name it).
struct Published {
    explicit Published(uint64_t n)
        : number(n) {
        fields.fill(n);
    }
    ~Published() {
        fields.fill(~number);
        number = 0;
    }
    bool whole() const {
        for (uint64_t f : fields)
            if (f != number)
                return false;
        return number != 0;
    }
    uint64_t number;
    std::array<uint64_t, 11> fields{};
};

TEST(RenderRetirement, AReplacedObjectLivesUntilTheCyclesThatMaySeeItHaveEnded) {
    RenderRetirement retirement;
    auto first = std::make_shared<const Published>(1);
    std::weak_ptr<const Published> watch = first;

    retirement.beginCycle(); // a cycle that may have loaded `first`
    retirement.retire(std::move(first));
    retirement.collect();
    EXPECT_FALSE(watch.expired()) << "the cycle still runs";
    EXPECT_EQ(retirement.retiredCount(), 1u);
    retirement.endCycle();
    retirement.collect();
    EXPECT_TRUE(watch.expired());

    // Retired between cycles: no cycle that starts later can load it.
    auto second = std::make_shared<const Published>(2);
    watch = second;
    retirement.retire(std::move(second));
    retirement.beginCycle();
    retirement.collect();
    EXPECT_TRUE(watch.expired()) << "only cycles started before the retirement count";
    retirement.endCycle();

    // With no render thread left, everything goes.
    retirement.beginCycle();
    auto third = std::make_shared<const Published>(3);
    watch = third;
    retirement.retire(std::move(third));
    retirement.retire(nullptr); // nothing to keep
    EXPECT_EQ(retirement.retiredCount(), 1u);
    retirement.collectAll();
    EXPECT_TRUE(watch.expired());
}

TEST(RenderRetirement, TheRenderThreadNeverReadsAReleasedObject) {
    constexpr uint64_t kPublications = 20000;
    RenderRetirement retirement;
    auto current = std::make_shared<const Published>(1);
    std::atomic<const Published*> published{current.get()};
    std::atomic<bool> done{false};
    std::string why; // the render thread's until it is joined
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> cycles{0};
    std::thread render([&] {
        uint64_t last = 0;
        while (!done.load(std::memory_order_acquire) && why.empty()) {
            retirement.beginCycle();
            const Published* object = published.load(std::memory_order_seq_cst);
            // Read it a few times over the cycle, as a render cycle reads its plan.
            for (int i = 0; i < 3 && why.empty(); ++i) {
                if (!object->whole())
                    why = "a released object was read in cycle " + std::to_string(cycles.load());
                else if (object->number < last)
                    why = "object " + std::to_string(object->number) + " after " + std::to_string(last);
            }
            last = object->number;
            failed.store(!why.empty(), std::memory_order_release);
            retirement.endCycle();
            cycles.fetch_add(1, std::memory_order_release);
        }
    });
    size_t mostKept = 0;
    for (uint64_t n = 2; n <= kPublications; ++n) {
        // The two threads overlap all along, however the machine schedules them: at most two
        // publications for each render cycle.
        while (cycles.load(std::memory_order_acquire) < n / 2 && !failed.load(std::memory_order_acquire))
            std::this_thread::yield();
        auto next = std::make_shared<const Published>(n);
        published.store(next.get(), std::memory_order_seq_cst);
        retirement.retire(std::exchange(current, std::move(next)));
        // Collections at odd intervals, so that several objects wait at times.
        if (n % 3 == 0 || n % 7 == 0)
            retirement.collect();
        mostKept = std::max(mostKept, retirement.retiredCount());
    }
    done.store(true, std::memory_order_release);
    render.join();
    retirement.collect();
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_EQ(retirement.retiredCount(), 0u) << "the render thread has ended every cycle";
    EXPECT_GE(cycles.load(), kPublications / 2);
    EXPECT_LT(mostKept, kPublications) << "collections release as they go";
}

} // namespace
} // namespace ondabar::realtime
