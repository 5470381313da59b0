// The HLS source as a byte source, against the fault server with plain bytes for segments: the
// stream it hands out (segments in order, init sections once, ID3 tags removed), where it
// raises the discontinuity, how far ahead it fetches, its end, and its errors.

#include "datasources/hls/RPLHLSDataSource.h"

#include "tests/common/LoopThread.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;

// Reads like the player (once per data event) and writes the events into the byte stream it
// keeps, so their order shows: "|" for a discontinuity, "$" for the end, "!" for an error.
class StreamRecorder : public RPLDataSourceDelegate {
public:
    void dataSourceDataAvailable(RPLDataSource* source) override {
        if (!reading || !source->hasBytesAvailable())
            return;
        uint8_t buffer[1000];
        const int32_t n = source->readIntoBuffer(buffer, sizeof buffer);
        if (n > 0)
            stream.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    void dataSourceErrorOccured(RPLDataSource*) override { stream += "!"; }
    void dataSourceEof(RPLDataSource*) override { stream += "$"; }
    void dataSourceDiscontinuity(RPLDataSource*) override { stream += "|"; }
    // "{title@position}"
    void dataSourceMetadataChanged(RPLDataSource*, const RPLStreamMetadata& metadata) override {
        stream += "{" + metadata.title + "@" + std::to_string(metadata.position) + "}";
    }
    bool reading = true;
    std::string stream;
};

class HlsSource : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override {
        loop.sync([&] {
            if (!source)
                return;
            source->setDelegate(nullptr);
            source->unregisterForEvents();
            source->close();
            source.reset();
        });
    }
    void play(std::shared_ptr<RPLHLSDataSource> s) {
        loop.sync([&] {
            source = std::move(s);
            source->setDelegate(&recorder);
            source->registerForEvents(loop.loop());
            source->seekToOffset(0);
        });
    }
    std::string streamSoFar() {
        return loop.sync([&] { return recorder.stream; });
    }
    bool streamEndsWith(const std::string& tail, std::chrono::milliseconds timeout = 10s) {
        return loop.waitFor([&] { return recorder.stream.ends_with(tail); }, timeout);
    }
    void addText(const std::string& path, std::string text) {
        server.add(path, Resource::file(std::move(text), "application/octet-stream"));
    }

    HttpFaultServer server;
    testing::LoopThread loop;
    StreamRecorder recorder;
    std::shared_ptr<RPLHLSDataSource> source;
};

TEST_F(HlsSource, HandsOutTheSegmentsInOrderWithDiscontinuitiesAndInitSectionsBetween) {
    const std::string tag = std::string("ID3\x04\x00\x00\x00\x00\x00\x02", 10) + "xx"; // 2-byte ID3 tag
    addText("/a.aac", tag + "AAAA");
    addText("/b.aac", "BBBB");
    addText("/init.mp4", "[init]");
    addText("/c.m4s", "CCCC");
    addText("/d.m4s", "DDDD");
    addText("/init2.mp4", "[init2]");
    addText("/e.m4s", "EEEE");
    addText("/list.m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXTINF:1,\na.aac\n#EXTINF:1,\nb.aac\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\nc.m4s\n#EXTINF:1,\nd.m4s\n"
            "#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:1,\ne.m4s\n#EXT-X-ENDLIST\n");
    play(std::make_shared<RPLHLSDataSource>(server.url("/list.m3u8")));
    ASSERT_TRUE(streamEndsWith("$"));
    // The tag of the packed audio segment is gone; the init section comes once per stream.
    EXPECT_EQ(streamSoFar(), "AAAABBBB|[init]CCCCDDDD|[init2]EEEE$");
    EXPECT_EQ(loop.sync([&] { return source->durationSeconds(); }), 5.0);
    EXPECT_TRUE(loop.sync([&] { return source->supportsSeek(); }));

    // Positioned by time: into the third segment, its init section first, no discontinuity.
    loop.sync([&] {
        recorder.stream.clear();
        EXPECT_EQ(source->seekToTime(2.5), 2.0);
    });
    ASSERT_TRUE(streamEndsWith("$"));
    EXPECT_EQ(streamSoFar(), "[init]CCCCDDDD|[init2]EEEE$");
    EXPECT_EQ(server.requestsFor("/init.mp4").size(), 1u); // kept, not fetched again
}

// An ID3v2.4 tag with UTF-8 text frames, as packed audio segments begin.
std::string id3WithText(const std::vector<std::pair<std::string, std::string>>& frames) {
    std::string body;
    for (const auto& [id, text] : frames) {
        const std::string content = "\x03" + text;
        body += id + std::string{'\0', '\0', '\0', static_cast<char>(content.size())} + std::string(2, '\0') +
                content;
    }
    return std::string("ID3\x04\0\0\0\0\0", 9) + static_cast<char>(body.size()) + body;
}

// A packed-audio segment's tag names the title from the segment's first byte; a segment that
// repeats it, or names nothing, says nothing new.
TEST_F(HlsSource, RaisesTheTitlesOfPackedAudioTagsWithTheirSegmentsFirstByte) {
    addText("/a.aac", id3WithText({{"TIT2", "One"}}) + "AAAA");
    addText("/b.aac", id3WithText({{"TIT2", "One"}}) + "BBBB");
    addText("/c.aac", std::string("ID3\x04\0\0\0\0\0\x02", 10) + "xxCCCC");
    addText("/d.aac", id3WithText({{"TPE1", "Band"}, {"TIT2", "Two"}}) + "DDDD");
    addText("/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                          "#EXTINF:1,\na.aac\n#EXTINF:1,\nb.aac\n#EXTINF:1,\nc.aac\n#EXTINF:1,\nd.aac\n"
                          "#EXT-X-ENDLIST\n");
    play(std::make_shared<RPLHLSDataSource>(server.url("/list.m3u8")));
    ASSERT_TRUE(streamEndsWith("$"));
    EXPECT_EQ(streamSoFar(), "{One@0}AAAABBBBCCCC{Band - Two@12}DDDD$");
}

TEST_F(HlsSource, FetchesAtMostThreeSegmentsAheadOfTheReader) {
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int i = 0; i < 12; ++i) {
        addText("/s" + std::to_string(i) + ".ts", std::string(5000, static_cast<char>('a' + i)));
        playlist += "#EXTINF:1,\ns" + std::to_string(i) + ".ts\n";
    }
    addText("/list.m3u8", playlist + "#EXT-X-ENDLIST\n");
    recorder.reading = false;
    play(std::make_shared<RPLHLSDataSource>(server.url("/list.m3u8")));
    ASSERT_TRUE(server.waitForRequestCount(5, 10s));
    std::this_thread::sleep_for(500ms);
    // The one being read and three more; nothing else until the reader moves on.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.requestsFor("/s4.ts").size(), 0u);
    loop.sync([&] {
        recorder.reading = true;
        recorder.dataSourceDataAvailable(source.get());
    });
    ASSERT_TRUE(streamEndsWith("$"));
    EXPECT_EQ(streamSoFar().size(), 12u * 5000 + 1);
}

TEST_F(HlsSource, UsesTheFirstPlaylistTextItIsGiven) {
    addText("/a.ts", "AAAA");
    play(std::make_shared<RPLHLSDataSource>(
        server.url("/list.m3u8"),
        RPLHLSFetchedPlaylist{"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n", ""}));
    ASSERT_TRUE(streamEndsWith("$"));
    EXPECT_EQ(streamSoFar(), "AAAA$");
    EXPECT_TRUE(server.requestsFor("/list.m3u8").empty());
}

// A playlist URL that redirects: the segments, and a master playlist's media playlist, are found
// relative to where the redirect led.
TEST_F(HlsSource, RelativeReferencesResolveAgainstWhereARedirectLed) {
    addText("/cdn/a.ts", "AAAA");
    addText("/cdn/b.ts", "BBBB");
    addText("/cdn/media.m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n#EXT-X-ENDLIST\n");
    addText("/cdn/master.m3u8",
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nmedia.m3u8\n");
    server.add("/live.m3u8", Resource::redirect("/cdn/media.m3u8"));
    server.add("/radio.m3u8", Resource::redirect("/cdn/master.m3u8", 301));
    for (const char* path : {"/live.m3u8", "/radio.m3u8"}) {
        SCOPED_TRACE(path);
        TearDown();
        recorder = StreamRecorder();
        play(std::make_shared<RPLHLSDataSource>(server.url(path)));
        ASSERT_TRUE(streamEndsWith("$"));
        EXPECT_EQ(streamSoFar(), "AAAABBBB$");
    }
    for (const char* wrong : {"/a.ts", "/b.ts", "/media.m3u8"})
        EXPECT_TRUE(server.requestsFor(wrong).empty()) << wrong;
}

TEST_F(HlsSource, BadPlaylistsAndKeysAreErrors) {
    struct Case {
        const char* name;
        std::string playlist;
    };
    addText("/short.key", "0123456789");
    addText("/good.key", "0123456789abcdef");
    addText("/a.ts", "AAAA");
    const Case cases[] = {
        {"malformed", "#EXTM3U\n#EXTINF:1,\na.ts\n"},
        {"nothingPlayable", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.42e00a\"\nv.m3u8\n"},
        {"keyOfTenBytes",
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"short.key\"\n#EXTINF:1,\na.ts\n"
         "#EXT-X-ENDLIST\n"},
        {"notEncryptedWithTheKey",
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"good.key\"\n#EXTINF:1,\na.ts\n"
         "#EXT-X-ENDLIST\n"},
        {"sampleAes",
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n"
         "#EXT-X-ENDLIST\n"},
    };
    for (const auto& c : cases) {
        const std::string path = std::string("/") + c.name + ".m3u8";
        addText(path, c.playlist);
        TearDown();
        recorder = StreamRecorder();
        play(std::make_shared<RPLHLSDataSource>(server.url(path)));
        EXPECT_TRUE(streamEndsWith("!")) << c.name;
        EXPECT_EQ(streamSoFar(), "!") << c.name << ": no byte before the error, and one error";
    }
}

// Master playlists that lead back to themselves, or through ever new ones, are errors as soon as
// that shows: nothing is fetched again and again.
TEST_F(HlsSource, MasterPlaylistsThatLeadBackOrNestTooDeepAreErrorsAtOnce) {
    const auto master = [](const std::string& variant) {
        return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n" + variant + "\n";
    };
    addText("/self.m3u8", master("self.m3u8"));
    addText("/a.m3u8", master("b.m3u8"));
    addText("/b.m3u8", master(server.url("/a.m3u8")));
    addText("/r.m3u8", master("back"));
    server.add("/back", Resource::redirect("/r.m3u8"));
    for (int level = 1; level <= 6; ++level)
        addText("/n" + std::to_string(level) + ".m3u8", master("n" + std::to_string(level + 1) + ".m3u8"));
    struct Case {
        const char* path;
        size_t maxRequests;
    };
    const Case cases[] = {{"/self.m3u8", 1}, {"/a.m3u8", 2}, {"/r.m3u8", 3}, {"/n1.m3u8", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TearDown();
        recorder = StreamRecorder();
        const size_t before = server.requests().size();
        play(std::make_shared<RPLHLSDataSource>(server.url(c.path)));
        EXPECT_TRUE(streamEndsWith("!"));
        EXPECT_EQ(streamSoFar(), "!");
        EXPECT_LE(server.requests().size() - before, c.maxRequests);
    }
}

// A segment or a key at a local file is refused, and the refusal ends the item at once, live or
// not: it is not fetched again and again.
TEST_F(HlsSource, ASegmentOrKeyAtALocalFileEndsTheItemAtOnce) {
    addText("/a.ts", "AAAA");
    const std::string vod = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    const std::string live = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n";
    const std::string key = "#EXT-X-KEY:METHOD=AES-128,URI=\"file:///etc/hostname\"\n";
    addText("/segment-vod.m3u8", vod + "#EXTINF:2,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n");
    addText("/segment-live.m3u8", live + "#EXTINF:2,\nfile:///etc/passwd\n");
    addText("/key-vod.m3u8", vod + key + "#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n");
    addText("/key-live.m3u8", live + key + "#EXTINF:2,\na.ts\n");
    for (const char* path : {"/segment-vod.m3u8", "/segment-live.m3u8", "/key-vod.m3u8", "/key-live.m3u8"}) {
        SCOPED_TRACE(path);
        TearDown();
        recorder = StreamRecorder();
        const size_t before = server.requests().size();
        play(std::make_shared<RPLHLSDataSource>(server.url(path)));
        ASSERT_TRUE(streamEndsWith("!", 5s)) << streamSoFar();
        const auto error = loop.sync([&] { return source->error(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, RPLDataSourceErrorKind::Refused);
        EXPECT_NE(error->reason.find("unsupported URL scheme \"file\""), std::string::npos) << error->reason;
        EXPECT_EQ(server.requests().size() - before, 1u) << "the playlist only";
    }
}

// However short a live playlist's target duration, its reloads keep their pace (a second after a
// change, half a second when nothing changed), and a first load that fails for a while is retried
// after a pause. Every load starts after the test took `start`, and a request is recorded before it is
// answered, so these are lower bounds whatever the load of the machine.
TEST_F(HlsSource, ReloadsAndRetriesOfAPlaylistWait) {
    addText("/a.ts", "AAAA");
    addText("/zero.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:0\n#EXTINF:0,\na.ts\n");
    const auto start = std::chrono::steady_clock::now();
    play(std::make_shared<RPLHLSDataSource>(server.url("/zero.m3u8")));
    // The first load, a reload after the first playlist (1 s), three unchanged ones (0.5 s each).
    ASSERT_TRUE(server.waitUntil([](const auto& r) { return r.size() >= 6; }, 20s));
    const auto loads = server.requestsFor("/zero.m3u8");
    ASSERT_GE(loads.size(), 5u);
    EXPECT_GE(loads[4].receivedAt - start, 2500ms);

    // A first load that fails for a while is retried after a pause; one that cannot succeed (the
    // playlist is not there) is an error after one request.
    TearDown();
    server.add("/busy.m3u8", Resource::withStatus(503));
    const auto busy = std::chrono::steady_clock::now();
    play(std::make_shared<RPLHLSDataSource>(server.url("/busy.m3u8")));
    ASSERT_TRUE(server.waitUntil(
        [](const auto& r) {
            return std::count_if(r.begin(), r.end(), [](const test::RecordedRequest& q) {
                       return q.target == "/busy.m3u8";
                   }) >= 2;
        },
        20s));
    const auto tries = server.requestsFor("/busy.m3u8");
    EXPECT_EQ(tries[0].status, 503);
    EXPECT_GE(tries[1].receivedAt - tries[0].receivedAt, 1000ms);
    EXPECT_GE(tries[1].receivedAt - busy, 1000ms);

    TearDown();
    recorder = StreamRecorder();
    play(std::make_shared<RPLHLSDataSource>(server.url("/missing.m3u8")));
    EXPECT_TRUE(streamEndsWith("!"));
    EXPECT_EQ(server.requestsFor("/missing.m3u8").size(), 1u);
    EXPECT_EQ(loop.sync([&] { return source->error()->reason; }),
              server.url("/missing.m3u8") + ": HTTP 404 Not Found");
}

} // namespace
} // namespace ondabar
