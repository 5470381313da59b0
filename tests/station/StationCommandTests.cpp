#include "StationTestSupport.h"
#include "tests/common/SlowClientFlood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace ondabar::station {
namespace {

// Quoted because the result is pasted into a shell command, where a space in the path would split
// it.
std::string station() {
    return test::shellQuote(ONDABAR_STATION_EXE);
}

TEST(StationCommand, ArgumentsAndBadFoldersGiveClearAnswers) {
    test::TempFolder folder;
    fs::create_directories(folder.path() / "empty");
    struct Case {
        std::string arguments;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {"--help", 0, "Usage: ondabar-station [OPTION]...\nServes a radio service"},
        {"--version", 0, "ondabar-station 0."},
        {"--bogus", 2, "unknown argument: --bogus"},
        {"--listen", 2, "--listen needs HOST:PORT"},
        {"--listen 127.0.0.1", 2, "--listen needs HOST:PORT"},
        {"--listen 127.0.0.1:99999", 2, "--listen needs HOST:PORT"},
        {"--music", 2, "--music needs a folder"},
        {"--music /x --demo", 2, "exclude each other"},
        {"--public-url ftp://x", 2, "--public-url needs an http or https URL"},
        {"--public-url", 2, "--public-url needs an http or https URL"},
        {"--behind-proxy --music /x", 2, "--behind-proxy needs --public-url"},
        {"--music " + test::shellQuote((folder.path() / "missing").string()), 1, "No such file or directory"},
        {"--music " + test::shellQuote((folder.path() / "empty").string()), 1, "holds no audio files"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(test::runCommand(station() + " " + c.arguments + " 2>&1", &output), c.status)
            << c.arguments;
        EXPECT_NE(output.find(c.output), std::string::npos) << c.arguments << ": " << output;
    }
}

using test::StationProcess;

TEST(StationCommand, PrintsItsAddressServesAndStopsCleanlyOnSignals) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    test::TempFolder folder;
    fs::create_directories(folder.path() / "Rock");
    test::makeTone(folder.path() / "Rock" / "song.mp3", 0.3, 440);
    // Each signal gets a process of its own, since the first one ends with its signal.
    for (const int signal : {SIGTERM, SIGINT}) {
        // Port 0 lets the system pick a free port, so the test can't collide with another server.
        StationProcess process(ONDABAR_STATION_EXE,
                               {"--music", folder.path().string(), "--listen", "127.0.0.1:0"}, folder.path());
        const std::string url = process.url();
        EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << process.firstLine();
        // The printed address must carry the port really in use, not the 0 that was asked for.
        EXPECT_NE(url, "http://127.0.0.1:0");
        const test::HttpAnswer answer = test::curlGet(url + "/j/app/radio/channels");
        EXPECT_EQ(answer.status, 200) << url;
        EXPECT_NE(answer.body.find("\"name\":\"Rock\""), std::string::npos) << answer.body;
        EXPECT_EQ(process.stop(signal), 0) << "signal " << signal;
    }
}

// The number of threads of process `pid`, from /proc; 0 when it cannot be read.
int threadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return 0;
}

// A station under attack (clients slow to send their request, downloads and live listeners that
// never read, more than it takes of each) ends as promptly after SIGTERM as a fresh one: nothing
// of the attack holds a thread of its own (the loop holds the connections, the live streams wait
// on the stop), so the stop has no thread to wait for beyond the streams.
TEST(StationCommand, ExitsPromptlyAfterAnAttack) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make the songs";
    }
    constexpr size_t kSlowHeads = 1000;
    constexpr size_t kNonReaders = 300;   // more than the 256 answering threads
    constexpr size_t kLiveListeners = 80; // more than the 64 live streams
    if (ondabar::testing::raiseDescriptorLimit() < 2 * (kSlowHeads + kNonReaders + kLiveListeners) + 200) {
        GTEST_SKIP() << "the descriptor limit is too low";
    }
    test::TempFolder folder;
    fs::create_directories(folder.path() / "Live");
    fs::create_directories(folder.path() / "Long");
    test::makeTone(folder.path() / "Live" / "song.mp3", 20, 440);
    test::makeTone(folder.path() / "Long" / "long.wav", 60, 330);
    StationProcess process(ONDABAR_STATION_EXE,
                           {"--music", folder.path().string(), "--listen", "127.0.0.1:0"}, folder.path());
    const std::string url = process.url();
    ASSERT_FALSE(url.empty()) << process.firstLine();
    const uint16_t port = static_cast<uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    const test::HttpAnswer next =
        test::rawGet(port, "/j/app/radio/people?app_name=radio_android&channel=2&type=n&version=100");
    const size_t audio = next.body.find("/audio/");
    ASSERT_NE(audio, std::string::npos) << next.body;
    const std::string longTarget = next.body.substr(audio, next.body.find('"', audio) - audio);

    ondabar::testing::SlowClientFlood slowHeads(port, kSlowHeads);
    ondabar::testing::SlowClientFlood nonReaders(port, kNonReaders);
    ondabar::testing::SlowClientFlood liveNonReaders(port, kLiveListeners);
    nonReaders.nonReaders(longTarget);
    liveNonReaders.nonReaders("/live/1");
    slowHeads.start();
    nonReaders.start();
    liveNonReaders.start();
    // Heads past the limit, which the loop answers and lingers on.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(test::rawGet(port, "/" + std::string(20000, 'a')).status, 431);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((slowHeads.open() < kSlowHeads || nonReaders.open() < kNonReaders ||
            liveNonReaders.reconnects() < kLiveListeners - 64) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(test::rawGet(port, "/j/app/radio/channels").status, 200) << "answered under attack";
    // Between the moments answers are made (the attack reconnects what the station cuts), the
    // station holds the main thread, the loop and its reset thread and the 64 live streams: no
    // download holds a thread. (Before, 256 answering threads waited on the downloads.)
    int fewestThreads = threadCount(process.pid());
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fewestThreads = std::min(fewestThreads, threadCount(process.pid()));
    }
    EXPECT_LE(fewestThreads, 3 + 64) << "threads of the station under attack";

    double elapsedMs = 0;
    EXPECT_EQ(process.stop(SIGTERM, &elapsedMs), 0);
    std::printf("station exit after SIGTERM under attack: %.1f ms\n", elapsedMs);
    ::testing::Test::RecordProperty("exitMs", std::to_string(elapsedMs));
    EXPECT_LT(elapsedMs, 10000) << "the stop waited for something";
    slowHeads.stop();
    nonReaders.stop();
    liveNonReaders.stop();
}

TEST(StationCommand, DemoIsMadeInTheCacheOnceAndServed) {
    test::TempFolder cache;
    // Both runs share one cache folder, so the second starts with the demo and its .complete
    // marker already there and must serve the same channels.
    for (int run = 0; run < 2; ++run) {
        StationProcess process(ONDABAR_STATION_EXE, {"--demo"}, cache.path());
        const std::string url = process.url();
        // Without an address there is nothing to fetch, so the test stops and shows what the
        // program printed instead.
        ASSERT_FALSE(url.empty()) << process.firstLine();
        const test::HttpAnswer answer = test::curlGet(url + "/j/app/radio/channels");
        EXPECT_EQ(answer.status, 200);
        for (const char* name : {"Dawn Chorus", "Night Shift", "Sunday Drive"}) {
            EXPECT_NE(answer.body.find(name), std::string::npos) << answer.body;
        }
        EXPECT_TRUE(fs::exists(cache.path() / "ondabar" / "demo" / ".complete"));
        EXPECT_EQ(process.stop(SIGTERM), 0);
    }
}

} // namespace
} // namespace ondabar::station
