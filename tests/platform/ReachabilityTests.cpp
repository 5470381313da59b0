// Reachability over rtnetlink, inside a network namespace made for the test.
#include "platform/Reachability.h"

#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"
#include "tests/common/NetworkNamespace.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        ns = NetworkNamespace::create(whyNot);
        if (!ns)
            GTEST_SKIP() << "reachability tests skipped: " << whyNot;
    }
    bool reachableInside() {
        bool reachable = false;
        EXPECT_TRUE(ns->runInside([&] { reachable = Reachability().isReachable(); }));
        return reachable;
    }
    // Carrier changes reach the link flags a moment later (the kernel batches them), so link
    // tests wait, within a generous bound, for the expected answer.
    bool becomesReachable(bool expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (reachableInside() == expected)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::unique_ptr<NetworkNamespace> ns;
};

TEST_F(ReachabilityTest, NeedsADefaultRouteOnAnInterfaceThatIsUp) {
    EXPECT_TRUE(reachableInside());

    ASSERT_TRUE(ns->ip("route del default"));
    EXPECT_FALSE(reachableInside());

    ASSERT_TRUE(ns->ip(NetworkNamespace::kAddDefaultRoute));
    EXPECT_TRUE(reachableInside());

    // A link without carrier (its peer is down) does not count, though its route stays.
    ASSERT_TRUE(ns->ip("link set v1 down"));
    EXPECT_TRUE(becomesReachable(false));
    ASSERT_TRUE(ns->ip("link set v1 up"));
    EXPECT_TRUE(becomesReachable(true));
    ASSERT_TRUE(ns->ip("link set v0 down"));
    EXPECT_TRUE(becomesReachable(false));
}

TEST_F(ReachabilityTest, AnIpv6DefaultRouteCountsAndLoopbackRoutesDoNot) {
    ASSERT_TRUE(ns->ip("route del default"));
    // nodad skips duplicate address detection, so the address is usable at once.
    ASSERT_TRUE(ns->ip("-6 addr add fd13::1/64 dev v0 nodad"));
    ASSERT_TRUE(ns->ip("-6 route add default via fd13::2 dev v0"));
    EXPECT_TRUE(reachableInside());
    ASSERT_TRUE(ns->ip("-6 route del default"));
    // A default route exists again, but only through loopback, so its mere presence must not
    // count.
    ASSERT_TRUE(ns->ip("route add default dev lo"));
    EXPECT_FALSE(reachableInside());
}

TEST_F(ReachabilityTest, NotifiesEveryChangeOnItsLoopUntilStopped) {
    ASSERT_TRUE(ns->runInside([&] {
        testing::LoopThread thread;
        Reachability reachability;
        int calls = 0;
        bool onLoopThread = true;
        ASSERT_TRUE(thread.sync([&] {
            return reachability.startNotifier(thread.loop(), [&] {
                onLoopThread = onLoopThread && thread.loop()->isCurrent();
                ++calls;
            });
        }));
        ASSERT_TRUE(ns->ip("route del default"));
        ASSERT_TRUE(thread.waitFor([&] { return calls >= 1; }));
        const int afterRemoval = thread.sync([&] { return calls; });
        ASSERT_TRUE(ns->ip("addr add 10.214.0.1/24 dev v0"));
        ASSERT_TRUE(thread.waitFor([&] { return calls > afterRemoval; }));
        EXPECT_TRUE(thread.sync([&] { return onLoopThread; }));

        thread.sync([&] { reachability.stopNotifier(); });
        const int stopped = thread.sync([&] { return calls; });
        ASSERT_TRUE(ns->ip(NetworkNamespace::kAddDefaultRoute));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(thread.sync([&] { return calls; }), stopped);
    }));
}

TEST(Reachability, WithoutALoopNothingIsWatched) {
    Reachability reachability;
    EXPECT_FALSE(reachability.startNotifier(nullptr, [] {}));
    reachability.stopNotifier();
}

} // namespace
} // namespace ondabar
