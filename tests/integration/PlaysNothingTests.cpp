// Items that can play nothing are errors, not songs that ended: bytes without audio (from a file
// or over HTTP) and URLs that no data source reads. Items that did find their audio keep the
// ordinary end.

#include "tests/integration/IntegrationSupport.h"
#include "tests/support/HttpFaultServer.h"

namespace ondabar::integration {
namespace {

using test::HttpFaultServer;
using test::Resource;

constexpr int kStreamParseFailed = static_cast<int>(RPLAudioPlayerErrorCode::StreamParseFailed);
constexpr int kDataSourceError = static_cast<int>(RPLAudioPlayerErrorCode::DataSourceError);

// The item failed with `code` and nothing reported it as finished, even a moment later.
void expectFailedWithoutAnEnd(PlayerHarness& harness, int code) {
    ASSERT_TRUE(harness.events.waitFor("error " + std::to_string(code)))
        << ::testing::PrintToString(harness.events.events());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(harness.events.linesStartingWith("finish ").empty())
        << ::testing::PrintToString(harness.events.events());
    EXPECT_EQ(harness.events.linesStartingWith("error ").size(), 1u);
    EXPECT_EQ(harness.player().state(), RPLAudioPlayerState::Error);
}

TEST(PlaysNothing, BytesWithoutAudioFailWithStreamParseFailed) {
    TempFolder folder;
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    for (const auto& junk : junkFiles()) {
        const std::string contentType = std::string(junk.name) == "html" ? "text/html" : "audio/mpeg";
        server.add(std::string("/") + junk.name + ".mp3", Resource::file(junk.bytes, contentType));
        const std::string file = "file://" + folder.file(std::string(junk.name) + ".mp3", junk.bytes);
        for (const std::string& url : {file, server.url(std::string("/") + junk.name + ".mp3")}) {
            SCOPED_TRACE(url);
            PlayerHarness harness;
            harness.player().play(url);
            expectFailedWithoutAnEnd(harness, kStreamParseFailed);
            EXPECT_GE(harness.events.indexOf("start " + url), 0) << "the item was announced";
        }
    }
}

TEST(PlaysNothing, AUrlNoSourceReadsFailsAtOnce) {
    for (const std::string url : {"ftp://127.0.0.1:9/song.mp3", "gopher://127.0.0.1/song.mp3"}) {
        SCOPED_TRACE(url);
        PlayerHarness harness;
        harness.player().play(url);
        expectFailedWithoutAnEnd(harness, kDataSourceError);
    }
}

// A queued item that plays nothing fails when its turn comes; the item before it ends as usual,
// and so does the failed one after its error: the queue goes on with the item after it.
TEST(PlaysNothing, AQueuedItemThatPlaysNothingFailsWhenItsTurnComes) {
    TempFolder folder;
    const std::string first = "file://" + folder.file("first.wav", wavBytes(22050));
    const std::string last = "file://" + folder.file("last.wav", wavBytes(22050));
    // Its data ends only after the half second before it has played (the output is paced): it
    // is the playing item when its end shows that it holds no audio.
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    std::string text;
    while (text.size() < 8192)
        text += "no audio in here. ";
    Resource late = Resource::file(text);
    late.stall = test::StallFault{100, 1500};
    server.add("/late.mp3", late);
    struct Case {
        std::string url;
        int code;
    };
    for (const Case& c : {Case{"file://" + folder.file("empty.mp3", ""), kStreamParseFailed},
                          Case{server.url("/late.mp3"), kStreamParseFailed},
                          Case{"ftp://127.0.0.1:9/song.mp3", kDataSourceError}}) {
        SCOPED_TRACE(c.url);
        PlayerHarness harness("null");
        harness.player().play(first);
        ASSERT_TRUE(harness.events.waitFor("start " + first));
        harness.player().queue(c.url);
        harness.player().queue(last);
        ASSERT_TRUE(harness.events.waitForPrefix("finish " + last + " "))
            << ::testing::PrintToString(harness.events.events());
        const long finishedFirst = harness.events.indexOf("finish " + first + " ");
        const long startedNext = harness.events.indexOf("start " + c.url);
        const long failed = harness.events.indexOf("error " + std::to_string(c.code));
        const long finishedNext = harness.events.indexOf("finish " + c.url + " ");
        const long startedLast = harness.events.indexOf("start " + last);
        EXPECT_GE(finishedFirst, 0) << ::testing::PrintToString(harness.events.events());
        EXPECT_LT(finishedFirst, startedNext);
        EXPECT_LT(startedNext, failed);
        EXPECT_LT(failed, finishedNext);
        EXPECT_LT(finishedNext, startedLast);
        EXPECT_EQ(harness.events.linesStartingWith("error ").size(), 1u);
    }
}

// Found audio, then the end: the ordinary end of the queue, also when the audio held no frames.
TEST(PlaysNothing, AnItemThatFoundItsAudioKeepsTheOrdinaryEnd) {
    TempFolder folder;
    for (const std::string& url : {"file://" + folder.file("short.wav", wavBytes(22050)),
                                   "file://" + folder.file("no-frames.wav", wavBytes(0)),
                                   "file://" + fixturePath("mp3-cbr-id3.mp3")}) {
        SCOPED_TRACE(url);
        PlayerHarness harness;
        harness.player().play(url);
        ASSERT_TRUE(harness.events.waitForPrefix("finish " + url + " "))
            << ::testing::PrintToString(harness.events.events());
        ASSERT_TRUE(harness.events.waitForPrefix("state 16 "))
            << ::testing::PrintToString(harness.events.events());
        EXPECT_TRUE(harness.events.linesStartingWith("error ").empty());
        EXPECT_EQ(harness.player().stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
    }
}

#ifdef ONDABAR_PLAY_PATH

// ondabar-play exits 4, the player's error, for what plays nothing, alone or after a song.
TEST(PlaysNothing, PlayToolExitsWithThePlayersErrorStatus) {
    TempFolder folder;
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/page.mp3", Resource::file(junkFiles()[3].bytes, "text/html"));
    const std::string song = folder.file("song.wav", wavBytes(22050));
    struct Case {
        std::vector<std::string> arguments;
        int code;
    };
    std::vector<Case> cases;
    for (const auto& junk : junkFiles())
        cases.push_back({{folder.file(std::string(junk.name) + ".mp3", junk.bytes)}, kStreamParseFailed});
    cases.push_back({{server.url("/page.mp3")}, kStreamParseFailed});
    cases.push_back({{"ftp://127.0.0.1:9/song.mp3"}, kDataSourceError});
    cases.push_back({{song, folder.path("empty.mp3")}, kStreamParseFailed});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        std::vector<std::string> argv{ONDABAR_PLAY_PATH, "--output", "null", "--fast", "--events", "jsonl"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess play(argv);
        const auto status = play.waitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << "still running: " << play.output();
        EXPECT_EQ(*status, 4) << play.output() << play.errors();
        EXPECT_NE(
            play.output().find("{\"event\":\"unexpectedError\",\"code\":" + std::to_string(c.code) + "}"),
            std::string::npos)
            << play.output();
    }
}

#endif

} // namespace
} // namespace ondabar::integration
