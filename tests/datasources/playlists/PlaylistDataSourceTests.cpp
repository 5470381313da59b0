// The playlist source against the fault server and real files: audio passes through untouched,
// playlists (however they are labelled) resolve to their first entry that plays, dead entries are
// skipped with one log line each, and the bounds and the local-file rule hold.
#include "datasources/RPLAutoRecoveringHTTPDataSource.h"
#include "datasources/RPLHTTPDataSource.h"
#include "datasources/RPLLocalFileDataSource.h"
#include "datasources/playlists/RPLPlaylistDataSource.h"
#include "platform/Log.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Loopback.h"
#include "tests/datasources/ReadingDelegate.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;
using testing::LogCapture;
using testing::refusedUrl;
using PlaylistRun = testing::SourceRun<RPLPlaylistDataSource>;
namespace fs = std::filesystem;

// Bytes that every judgement takes for audio (an MPEG frame sync, then the server's pattern).
std::string audioBytes(size_t size, uint64_t seed = 0) {
    return "\xFF\xFB" + test::patternBytes(seed, size - 2);
}

// The source the player builds for a URL.
std::shared_ptr<RPLPlaylistDataSource> sourceFor(const std::string& url, int32_t entryTimeoutSeconds = 5) {
    std::shared_ptr<RPLDataSource> resource;
    if (url.starts_with("file://"))
        resource = std::make_shared<RPLLocalFileDataSource>(*playlist::pathFromFileUrl(url));
    else
        resource =
            std::make_shared<RPLAutoRecoveringHTTPDataSource>(std::make_shared<RPLHTTPDataSource>(url));
    return std::make_shared<RPLPlaylistDataSource>(resource, url,
                                                   RPLPlaylistDataSourceOptions{entryTimeoutSeconds});
}

struct Outcome {
    std::string bytes;
    int errors = 0;
    int eofs = 0;
};

// Opens `url` like the player and reads until the end or an error.
Outcome play(const std::string& url, int32_t entryTimeoutSeconds = 5) {
    PlaylistRun run(sourceFor(url, entryTimeoutSeconds));
    run.seek(0);
    run.thread.waitFor([&] { return run.delegate.eofs > 0 || run.delegate.errors > 0; }, 30s);
    return run.onLoop([&] { return Outcome{run.delegate.bytes, run.delegate.errors, run.delegate.eofs}; });
}

class PlaylistSource : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    std::string pls(const std::vector<std::string>& locations) const {
        std::string text = "[playlist]\nNumberOfEntries=" + std::to_string(locations.size()) + "\n";
        for (size_t i = 0; i < locations.size(); ++i)
            text += "File" + std::to_string(i + 1) + "=" + locations[i] + "\nTitle" + std::to_string(i + 1) +
                    "=Station " + std::to_string(i + 1) + "\n";
        return text + "Version=2\n";
    }
    static std::string m3u(const std::vector<std::string>& locations) {
        std::string text = "#EXTM3U\n";
        for (const auto& location : locations)
            text += "#EXTINF:-1,A station\n" + location + "\n";
        return text;
    }

    HttpFaultServer server;
    LogCapture log;
    const std::string live = audioBytes(96 * 1024, 7);
};

TEST_F(PlaylistSource, PlainAudioPassesThroughWithNoExtraRequest) {
    const std::string song = audioBytes(300 * 1024);
    server.add("/song.mp3", Resource::file(song, "audio/mpeg"));
    PlaylistRun run(sourceFor(server.url("/song.mp3")));
    run.seek(0);
    ASSERT_TRUE(run.waitForEof());
    EXPECT_EQ(run.bytes(), song);
    EXPECT_TRUE(run.onLoop([&] { return run.source().isPassingThrough(); }));
    EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), static_cast<int64_t>(song.size()));
    EXPECT_EQ(run.onLoop([&] { return run.source().length(); }), static_cast<int64_t>(song.size()));
    EXPECT_EQ(server.requestsFor("/song.mp3").size(), 1u);
}

TEST_F(PlaylistSource, FirstBytesArrivingInDribsAreHandedOnExactly) {
    // "ID3" split over reads, then "[pl" for the playlist: both must wait for more before judging.
    const std::string song = "ID3" + audioBytes(6000, 3);
    auto slowSong = Resource::file(song, "audio/mpeg");
    slowSong.pacing = test::Pacing{2, 20000};
    server.add("/slow.mp3", slowSong);
    server.add("/live", Resource::file(live, "audio/mpeg"));
    auto slowList = Resource::file(pls({server.url("/live")}), "audio/x-scpls");
    slowList.pacing = test::Pacing{3, 400};
    server.add("/slow.pls", slowList);

    const Outcome song1 = play(server.url("/slow.mp3"));
    EXPECT_EQ(song1.eofs, 1);
    EXPECT_EQ(song1.bytes, song);
    const Outcome listed = play(server.url("/slow.pls"));
    EXPECT_EQ(listed.eofs, 1);
    EXPECT_EQ(listed.bytes, live);
}

TEST_F(PlaylistSource, EveryKindOfDeadEntryIsSkippedWithOneLineEach) {
    server.add("/missing", Resource::withStatus(404, "not here"));
    server.add("/broken", Resource::withStatus(500, "oops"));
    server.add("/page", Resource::file("<!DOCTYPE html><html><body>Listen on our website!</body></html>",
                                       "text/html"));
    auto silent = Resource::file(live, "audio/mpeg");
    silent.beforeHeader = test::HeaderFault{10000, test::FaultRepeat::kEveryRequest};
    server.add("/silent", silent);
    server.add("/live", Resource::file(live, "audio/mpeg"));
    const std::string refused = refusedUrl("/gone");
    server.add("/list.pls",
               Resource::file(pls({refused, server.url("/missing"), server.url("/broken"),
                                   server.url("/page"), server.url("/silent"), server.url("/live")}),
                              "audio/x-scpls"));

    // Long enough for a loaded machine's answers, far shorter than the silent server's 10 s.
    const Outcome outcome = play(server.url("/list.pls"), 3);
    EXPECT_EQ(outcome.errors, 0) << log.all();
    EXPECT_EQ(outcome.eofs, 1);
    EXPECT_EQ(outcome.bytes, live);
    EXPECT_EQ(log.countContaining("failed:"), 5u) << log.all();
    for (const char* reason : {"connection refused", "HTTP 404 Not Found", "HTTP 500 Internal Server Error",
                               "not audio", "nothing usable arrived within 3 s"})
        EXPECT_EQ(log.countContaining(reason), 1u) << reason << "\n" << log.all();
    EXPECT_EQ(log.countContaining("playing entry 6 (" + server.url("/live") + ")"), 1u) << log.all();
    EXPECT_EQ(server.requestsFor("/live").size(), 1u);
}

// Each format under each label a server may give it, the misleading ones included.
TEST_F(PlaylistSource, PlaylistsAreKnownByTheirBytesWhateverTheirLabel) {
    server.add("/live", Resource::file(live, "audio/mpeg"));
    server.add("/dir/live", Resource::file(live, "audio/mpeg"));
    const std::string dead = server.url("/nothing-here");
    const std::string xspf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\"><trackList>"
                             "<track><location>" +
                             dead + "</location><location>" + server.url("/live") +
                             "</location></track></trackList></playlist>";
    struct Case {
        const char* path;
        std::string body;
        const char* contentType;
    };
    const Case cases[] = {
        {"/a.pls", pls({dead, server.url("/live")}), "audio/x-scpls"},
        {"/a.m3u", m3u({dead, server.url("/live")}), "audio/x-mpegurl"},
        {"/a.m3u8", m3u({dead, server.url("/live")}), "application/vnd.apple.mpegurl"},
        {"/a.xspf", xspf, "application/xspf+xml"},
        {"/stream", pls({dead, server.url("/live")}), "audio/mpeg"},
        {"/listen", m3u({dead, server.url("/live")}), "text/html"},
        {"/tune-in", xspf, "application/octet-stream"},
        {"/dir/relative", "nothing-here\nlive\n", "audio/mpegurl"},
        {"/dir/relative.m3u", "../nothing-here\nlive\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server.add(c.path, Resource::file(c.body, c.contentType));
        const Outcome outcome = play(server.url(c.path));
        EXPECT_EQ(outcome.errors, 0) << log.all();
        EXPECT_EQ(outcome.bytes, live);
    }
}

TEST_F(PlaylistSource, ABoundBrokenOrNothingPlayableIsAClearError) {
    std::vector<std::string> many;
    for (int i = 0; i < 101; ++i)
        many.push_back(server.url("/live"));
    server.add("/live", Resource::file(live, "audio/mpeg"));
    server.add("/huge.m3u", Resource::file("#EXTM3U\n" + std::string(playlist::kMaxPlaylistBytes, '#'),
                                           "audio/x-mpegurl"));
    server.add("/many.pls", Resource::file(pls(many), "audio/x-scpls"));
    server.add("/dead.pls", Resource::file(pls({server.url("/a"), refusedUrl("/b")}), "audio/x-scpls"));
    const std::pair<const char*, const char*> cases[] = {
        {"/huge.m3u", "larger than 1 MiB"},
        {"/many.pls", "more than 100 entries"},
        {"/dead.pls", "no entry could be played (connection refused)"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        const Outcome outcome = play(server.url(path));
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_EQ(outcome.bytes, "");
        EXPECT_EQ(log.countContaining(std::string("playlist ") + server.url(path) + ": "), 1u) << log.all();
        EXPECT_EQ(log.countContaining(message), 1u) << log.all();
    }
}

// An M3U with HLS tags is HTTP Live Streaming whatever its name and label: the HLS source takes
// over with the text already read and its segments reach the reader (here a packed-audio VOD of
// two segments, relative to the playlist's URL). In a station playlist it is an entry like any.
TEST_F(PlaylistSource, AnHlsPlaylistIsHandedToTheHlsSource) {
    const std::string first = audioBytes(40 * 1024, 11);
    const std::string second = audioBytes(40 * 1024, 12);
    server.add("/hls/a.mp3", Resource::file(first, "audio/mpeg"));
    server.add("/hls/b.mp3", Resource::file(second, "audio/mpeg"));
    const std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                            "#EXTINF:2.5,\na.mp3\n#EXTINF:2.5,\nb.mp3\n#EXT-X-ENDLIST\n";
    server.add("/hls/radio", Resource::file(hls, "audio/mpegurl"));
    server.add("/station.pls",
               Resource::file(pls({refusedUrl("/x"), server.url("/hls/radio")}), "audio/x-scpls"));
    for (const char* path : {"/hls/radio", "/station.pls"}) {
        SCOPED_TRACE(path);
        const Outcome outcome = play(server.url(path));
        EXPECT_EQ(outcome.errors, 0) << log.all();
        EXPECT_EQ(outcome.eofs, 1);
        EXPECT_TRUE(outcome.bytes == first + second) << outcome.bytes.size() << " bytes";
    }
    EXPECT_EQ(server.requestsFor("/hls/radio").size(), 2u) << "the playlist is not fetched again";
}

// A playlist link that redirects: its relative entries resolve against the URL the redirects led
// to (where they live), never against the link; an HLS playlist behind a redirect finds its
// segments the same way.
TEST_F(PlaylistSource, RelativeEntriesResolveAgainstWhereTheRedirectsLed) {
    const std::string first = audioBytes(40 * 1024, 11);
    const std::string second = audioBytes(40 * 1024, 12);
    server.add("/station/live", Resource::file(live, "audio/mpeg"));
    server.add("/station/listen.m3u",
               Resource::file("#EXTM3U\n#EXTINF:-1,Gone\ngone\n#EXTINF:-1,Live\nlive\n", "audio/x-mpegurl"));
    server.add("/station/hls/a.mp3", Resource::file(first, "audio/mpeg"));
    server.add("/station/hls/b.mp3", Resource::file(second, "audio/mpeg"));
    server.add(
        "/station/hls/radio",
        Resource::file("#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2.5,\na.mp3\n"
                       "#EXTINF:2.5,\nb.mp3\n#EXT-X-ENDLIST\n",
                       "audio/mpegurl"));
    server.add("/tune-in.m3u", Resource::redirect("/station/listen.m3u"));
    server.addRedirectChain({"/go/1", "/go/2"}, "/station/listen.m3u");
    server.add("/radio", Resource::redirect("/station/hls/radio", 301));
    const std::pair<const char*, std::string> cases[] = {
        {"/tune-in.m3u", live},
        {"/go/1", live},
        {"/radio", first + second},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        const Outcome outcome = play(server.url(path));
        EXPECT_EQ(outcome.errors, 0) << log.all();
        EXPECT_EQ(outcome.eofs, 1);
        EXPECT_TRUE(outcome.bytes == expected) << outcome.bytes.size() << " bytes\n" << log.all();
    }
    EXPECT_EQ(server.requestsFor("/station/gone").size(), 2u);
    for (const char* wrong : {"/gone", "/live", "/go/gone", "/go/live", "/a.mp3", "/b.mp3"})
        EXPECT_TRUE(server.requestsFor(wrong).empty()) << wrong;
}

TEST_F(PlaylistSource, NestedPlaylistsUpToThreeLevelsAndNoLoops) {
    server.add("/live", Resource::file(live, "audio/mpeg"));
    server.add("/1.m3u", Resource::file(m3u({server.url("/2.pls")}), "audio/x-mpegurl"));
    server.add("/2.pls", Resource::file(pls({server.url("/3.m3u")}), "audio/x-scpls"));
    server.add("/3.m3u", Resource::file(m3u({server.url("/live")}), "audio/x-mpegurl"));
    EXPECT_EQ(play(server.url("/1.m3u")).bytes, live) << log.all();

    server.add("/0.m3u", Resource::file(m3u({server.url("/1.m3u")}), "audio/x-mpegurl"));
    const Outcome tooDeep = play(server.url("/0.m3u"));
    EXPECT_EQ(tooDeep.errors, 1);
    EXPECT_EQ(log.countContaining("playlist " + server.url("/0.m3u") +
                                  ": no entry could be played (playlists nested deeper than 3 levels)"),
              1u)
        << log.all();

    // a -> b -> a is a loop; b's second entry still plays.
    server.add("/a.m3u", Resource::file(m3u({server.url("/b.m3u")}), "audio/x-mpegurl"));
    server.add("/b.m3u", Resource::file(m3u({server.url("/a.m3u"), server.url("/live")}), "audio/x-mpegurl"));
    EXPECT_EQ(play(server.url("/a.m3u")).bytes, live);
    EXPECT_EQ(log.countContaining("a loop of playlists"), 1u) << log.all();
    server.add("/self.m3u", Resource::file(m3u({server.url("/self.m3u")}), "audio/x-mpegurl"));
    EXPECT_EQ(play(server.url("/self.m3u")).errors, 1);
    EXPECT_EQ(log.countContaining("playlist " + server.url("/self.m3u") +
                                  ": no entry could be played (a loop of playlists"),
              1u)
        << log.all();
}

TEST_F(PlaylistSource, ARemotePlaylistNeverOpensALocalFile) {
    const fs::path secret =
        fs::temp_directory_path() / ("ondabar-secret-" + std::to_string(::getpid()) + ".mp3");
    std::ofstream(secret, std::ios::binary) << audioBytes(4096, 11);
    server.add("/live", Resource::file(live, "audio/mpeg"));
    server.add("/sneaky.m3u",
               Resource::file(m3u({"file://" + secret.string(), server.url("/live")}), "audio/x-mpegurl"));
    server.add("/only-local.pls", Resource::file(pls({"file://" + secret.string()}), "audio/x-scpls"));

    EXPECT_EQ(play(server.url("/sneaky.m3u")).bytes, live);
    const Outcome local = play(server.url("/only-local.pls"));
    fs::remove(secret);
    EXPECT_EQ(local.errors, 1);
    EXPECT_EQ(local.bytes, "");
    EXPECT_EQ(log.countContaining("skipped: a playlist from the network may not name local files"), 2u)
        << log.all();
}

TEST_F(PlaylistSource, ALocalPlaylistPlaysLocalAndRemoteEntries) {
    const fs::path folder = fs::temp_directory_path() / ("ondabar-lists-" + std::to_string(::getpid()));
    fs::create_directories(folder / "music");
    const std::string song = audioBytes(20000, 5);
    std::ofstream(folder / "music" / "a song.mp3", std::ios::binary) << song;
    std::ofstream(folder / "mine.m3u") << "#EXTM3U\n"
                                       << refusedUrl("/x") << "\nmusic/missing.mp3\nmusic/a song.mp3\n";
    server.add("/live", Resource::file(live, "audio/mpeg"));
    std::ofstream(folder / "remote.pls") << pls({"missing.mp3", server.url("/live")});

    const Outcome mine = play("file://" + (folder / "mine.m3u").string());
    EXPECT_EQ(mine.bytes, song) << log.all();
    EXPECT_EQ(log.countContaining("missing.mp3) failed: no such file"), 1u) << log.all();
    EXPECT_EQ(play("file://" + (folder / "remote.pls").string()).bytes, live);
    fs::remove_all(folder);
}

// What a station serves: a playlist link whose live entry answers with an ICY status line and an
// endless stream; its header never reaches the reader, its audio does, byte for byte.
TEST_F(PlaylistSource, APlaylistLeadsToAnEndlessIcyStream) {
    auto icy = Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg", live);
    icy.source = test::BodySource::kLoopForever;
    server.add("/stream", icy);
    server.add("/listen.pls",
               Resource::file(pls({server.url("/gone"), server.url("/stream")}), "audio/x-scpls"));
    PlaylistRun run(sourceFor(server.url("/listen.pls")));
    run.seek(0);
    ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() >= 2 * live.size(); }, 20s));
    const std::string bytes = run.bytes();
    EXPECT_EQ(bytes.substr(0, live.size()), live);
    EXPECT_EQ(bytes.substr(live.size(), live.size()), live);
    EXPECT_EQ(run.onLoop([&] { return run.delegate.errors; }), 0);
    EXPECT_EQ(log.countContaining("entry 1 (" + server.url("/gone") + ") failed: HTTP 404 Not Found"), 1u)
        << log.all();
}

TEST_F(PlaylistSource, AnEntryThatDropsLaterIsReconnectedLikeAnySong) {
    auto dropping = Resource::file(live, "audio/mpeg");
    dropping.drop = test::DropFault{20000};
    server.add("/live", dropping);
    server.add("/list.pls", Resource::file(pls({server.url("/live")}), "audio/x-scpls"));
    const Outcome outcome = play(server.url("/list.pls"));
    EXPECT_EQ(outcome.errors, 0);
    EXPECT_EQ(outcome.bytes, live);
    EXPECT_EQ(server.requestsFor("/live").size(), 2u);
    EXPECT_TRUE(server.requestsFor("/live").back().header("Range").has_value());
}

} // namespace
} // namespace ondabar
