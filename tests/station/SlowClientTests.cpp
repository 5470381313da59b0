// A crowd of slow clients from one address cannot keep ordinary requests out: neither clients slow
// to send their request nor downloads that never read.

#include "StationTestSupport.h"
#include "station/Station.h"
#include "tests/common/SlowClientFlood.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

namespace ondabar::station {
namespace {

constexpr size_t kSlowClients = 1000;

// One run of the flood test; the name becomes the suffix of the test's name.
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

// The last argument names each case after its FloodCase. GoogleTest needs these names to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Station, SlowClientFloodTest,
                         ::testing::Values(FloodCase{"BelowTheCap", 4096},
                                           FloodCase{"AtTheCap", kSlowClients}),
                         [](const auto& param) { return std::string(param.param.name); });

// A library of one channel holding a 60 s WAV (10 MB, more than the loopback buffers take), and the
// target of that file.
struct LongFile {
    test::TempFolder folder;
    std::string bytes;
    std::string target;
};

std::unique_ptr<LongFile> makeLongFile() {
    auto file = std::make_unique<LongFile>();
    std::filesystem::create_directories(file->folder.path() / "Long");
    test::makeTone(file->folder.path() / "Long" / "long.wav", 60, 330);
    file->bytes = test::readFile(file->folder.path() / "Long" / "long.wav");
    return file;
}

std::string songTarget(uint16_t port) {
    const test::HttpAnswer next =
        test::rawGet(port, "/j/app/radio/people?app_name=radio_android&channel=1&type=n&version=100");
    const std::string url = nlohmann::json::parse(next.body)["song"][0]["url"];
    return url.substr(url.find("/audio/"));
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Downloads that stall at once hold no answering thread: with four threads and a send timeout of a
// minute, a hundred of them leave the channel list answered as ever.
TEST(NonReadingDownloads, HoldNoAnsweringThread) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    constexpr size_t kNonReaders = 100;
    if (ondabar::testing::raiseDescriptorLimit() < 4 * kNonReaders + 200) {
        GTEST_SKIP() << "the descriptor limit is too low";
    }
    const auto file = makeLongFile();
    StationOptions options;
    options.maxConnections = 4;
    options.sendIdleTimeoutMs = 60000;
    std::string error;
    auto station = Station::start(file->folder.path(), options, &error);
    ASSERT_TRUE(station) << error;

    ondabar::testing::SlowClientFlood flood(station->port(), kNonReaders);
    flood.nonReaders(songTarget(station->port())).start();
    ASSERT_TRUE(
        waitUntil([&] { return station->sendingConnections() >= kNonReaders; }, std::chrono::seconds(30)))
        << station->sendingConnections() << " downloads held";
    for (int i = 0; i < 20; ++i) {
        const test::HttpAnswer answer = test::rawGet(station->port(), "/j/app/radio/channels");
        ASSERT_EQ(answer.status, 200)
            << "request " << i << " while " << station->sendingConnections() << " downloads stall";
    }
    EXPECT_EQ(station->cutSendingConnections(), 0u) << "none has reached its send timeout";
    EXPECT_EQ(flood.reconnects(), 0u);
    flood.stop();
}

// A download that takes nothing for the send timeout is cut (and comes back, as the flood does),
// never sooner; a client that reads still gets every byte meanwhile.
TEST(NonReadingDownloads, AreCutOnceTheyTakeNothingForTheSendTimeout) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    constexpr size_t kNonReaders = 50;
    constexpr int kTimeoutMs = 1500;
    if (ondabar::testing::raiseDescriptorLimit() < 4 * kNonReaders + 200) {
        GTEST_SKIP() << "the descriptor limit is too low";
    }
    const auto file = makeLongFile();
    StationOptions options;
    options.sendIdleTimeoutMs = kTimeoutMs;
    std::string error;
    auto station = Station::start(file->folder.path(), options, &error);
    ASSERT_TRUE(station) << error;
    const std::string target = songTarget(station->port());

    ondabar::testing::SlowClientFlood flood(station->port(), kNonReaders);
    flood.nonReaders(target).start();
    const test::HttpAnswer whole = test::curlGet(station->baseUrl() + target);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == file->bytes) << whole.body.size() << " of " << file->bytes.size() << " bytes";
    ASSERT_TRUE(waitUntil([&] { return flood.reconnects() >= 2 * kNonReaders; }, std::chrono::seconds(60)))
        << flood.reconnects() << " cut so far";
    EXPECT_GE(station->cutSendingConnections(), 2 * kNonReaders);
    EXPECT_GE(flood.shortestLifeMs(), kTimeoutMs) << "a download was cut before its timeout";
    flood.stop();
}

} // namespace
} // namespace ondabar::station
