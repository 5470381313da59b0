// A crowd of slow clients from one address cannot keep ordinary requests out.

#include "StationTestSupport.h"
#include "station/Station.h"
#include "tests/common/SlowClientFlood.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ondabar::station {
namespace {

constexpr size_t kSlowClients = 1000;

struct FloodCase {
    const char* name;
    size_t maxWaitingConnections; // at the flood's size, every new connection closes an idle one
};

class SlowClientFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(SlowClientFloodTest, OrdinaryRequestsAreAllAnswered) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    // Both ends of every connection are in this process.
    if (ondabar::testing::raiseDescriptorLimit() < 2 * kSlowClients + 200) {
        GTEST_SKIP() << "the descriptor limit is too low for " << kSlowClients << " connections";
    }
    test::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "Rock");
    test::makeTone(folder.path() / "Rock" / "song.mp3", 0.3, 440);
    StationOptions options;
    options.maxWaitingConnections = GetParam().maxWaitingConnections;
    options.requestTimeoutMs = 1500; // the flood's connections time out and come back meanwhile
    std::string error;
    auto station = Station::start(folder.path(), options, &error);
    ASSERT_TRUE(station) << error;

    ondabar::testing::SlowClientFlood flood(station->port(), kSlowClients);
    flood.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (station->waitingConnections() < std::min(kSlowClients, options.maxWaitingConnections) - 10 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(station->waitingConnections() + 10, std::min(kSlowClients, options.maxWaitingConnections));

    // Four clients, 40 requests each, over about three head timeouts of the flood.
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                const test::HttpAnswer answer =
                    test::rawGet(station->port(),
                                 "/j/app/radio/people?app_name=radio_android&channel=1&type=n&version=100");
                ++(answer.status == 200 && answer.body.find("\"song\"") != std::string::npos ? answered
                                                                                             : failed);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const uint64_t reconnects = flood.reconnects();
    flood.stop();
    EXPECT_EQ(answered.load(), 160);
    EXPECT_EQ(failed.load(), 0) << "no 503, no timeout";
    EXPECT_GT(reconnects, 0u) << "the flood was closed and came back while the requests ran";
    // The last answers' threads end just after their clients saw the close.
    const auto idleBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (station->activeConnections() > 0 && std::chrono::steady_clock::now() < idleBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(station->activeConnections(), 0u) << "nothing of the flood holds a thread";
}

INSTANTIATE_TEST_SUITE_P(Station, SlowClientFloodTest,
                         ::testing::Values(FloodCase{"BelowTheCap", 4096},
                                           FloodCase{"AtTheCap", kSlowClients}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace ondabar::station
