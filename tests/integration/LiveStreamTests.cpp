// Live streams end to end: a real Icecast 2 with ffmpeg sources, and the fault server for what
// Icecast cannot show. The player renders a stream into an offline WAV output, which writes only
// audio, so the render is the stream's audio with nothing inserted: it is compared with the
// player's own offline render of the source file, sample for sample apart from the first frames
// after a splice (the join mid-stream, the source's loop points, a reconnect), and it holds no
// silence but what the source itself has where it loops.
#include "platform/output/NullOutput.h"
#include "platform/output/WavFileOutput.h"
#include "tests/common/IcecastServer.h"
#include "tests/common/Process.h"
#include "tests/common/TempFolder.h"
#include "tests/integration/IntegrationSupport.h"
#include "tests/integration/StreamTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::IcecastServer;

struct Codec {
    const char* name;
    const char* mount;
    const char* file;
    const char* encode;      // ffmpeg arguments
    const char* contentType; // what the source announces
    const char* muxer;       // ffmpeg's muxer for the Icecast source
    size_t framesPerPacket;
};

void PrintTo(const Codec& codec, std::ostream* out) {
    *out << codec.name;
}

const Codec kMp3{"Mp3", "/mp3", "chirp.mp3", "-c:a libmp3lame -b:a 128k", "audio/mpeg", "mp3", 1152};
const Codec kAac{"Aac", "/aac", "chirp.aac", "-c:a aac -b:a 128k -f adts", "audio/aac", "adts", 1024};

class LiveStreams : public testing::IcecastPlayerTest {
protected:
    std::string media(const Codec& codec) {
        const std::string path = dir + "/" + codec.file;
        if (!fs::exists(path)) {
            EXPECT_TRUE(testing::makeChirp(path, codec.encode));
        }
        return path;
    }

    // Offline (the WAV holds the stream's audio only), or paced like a sound card (`realTime`: the
    // silence of an underrun is written too).
    void startPlayer(const std::string& url, bool realTime = false) {
        outPath = dir + "/out.wav";
        const std::string path = outPath;
        player = RPLAudioPlayer::initWithOptions(
            {}, [path, realTime] { return std::make_shared<audio::WavFileOutput>(path, !realTime); });
        player->setDelegate(&events);
        player->play(url);
    }

    // The player's own offline render of a file: what its decoder makes of the bytes a source
    // loops (with the encoder's delay and padding, which ffmpeg's decode trims).
    testing::Pcm renderOf(const std::string& file) {
        const std::string path = dir + "/reference.wav";
        testing::RecordingPlayerDelegate fileEvents;
        auto filePlayer = RPLAudioPlayer::initWithOptions(
            {}, [path] { return std::make_shared<audio::WavFileOutput>(path, true); });
        filePlayer->setDelegate(&fileEvents);
        const std::string url = "file://" + file;
        filePlayer->play(url);
        EXPECT_TRUE(fileEvents.waitFor("finish " + url + " 1", 30s)); // the end of the queue
        filePlayer->dispose();
        filePlayer->setDelegate(nullptr);
        main.loop().sync([] {});
        return testing::readWavSamples(path);
    }

    // Waits until `seconds` more of the stream have played.
    bool playFor(double seconds, std::chrono::milliseconds timeout = 60s) {
        const double target = player->progress() + seconds;
        return testing::waitUntil([&] { return player->progress() >= target; }, timeout);
    }

    // Ends the player and checks its render against the source's: `joins` splices of the stream
    // itself (the join mid-stream, reconnects) besides the source's loop points.
    void finishAndExpectSourceAudio(const std::string& source, size_t framesPerPacket, size_t joins) {
        player->dispose();
        expectSourceAudio(testing::readWavSamples(outPath), source, framesPerPacket, joins);
    }

    // A render of the stream `source` loops, checked against the player's own render of the file.
    void expectSourceAudio(const testing::Pcm& out, const std::string& source, size_t framesPerPacket,
                           size_t joins) {
        const testing::Pcm reference = renderOf(source);
        ASSERT_GT(testing::frameCount(reference), 44100u * 10);
        // Silence only where the source has it: within it, or where it loops (its end, then its
        // start); the first frames of the render (before the decoder has joined) do not count.
        const size_t sourceSilence =
            std::max(testing::longestInnerSilenceFrames(reference),
                     testing::firstSound(reference) + testing::trailingSilenceFrames(reference));
        EXPECT_LE(testing::longestInnerSilenceFrames(out), sourceSilence + testing::kShortestGapFrames)
            << "silence inside the render that the stream does not have";
        const size_t loops = testing::frameCount(out) / testing::frameCount(reference) + 1;
        const auto c = testing::compareAcrossSplices(out, reference, testing::equalSample);
        EXPECT_GT(c.matchedFrames, 44100u * 5) << describe(c);
        EXPECT_LE(c.unmatchedStretches, joins + loops) << describe(c);
        EXPECT_LE(c.longestUnmatchedFrames, 4 * framesPerPacket) << describe(c);
    }

    static std::string describe(const testing::SpliceComparison& c) {
        std::ostringstream text;
        text << c.matchedFrames << " of " << c.audibleFrames << " audible frames match; "
             << c.unmatchedStretches << " stretches do not, the longest " << c.longestUnmatchedFrames
             << " frames";
        return text.str();
    }

    // Icecast's account reads the source files through ffmpeg, which runs as the test; the folder
    // only needs to be ours.
    testing::TempFolder folder{"ondabar-live"};
    const std::string dir = folder.path().string();
    std::string outPath;
};

// The station's server goes away and comes back: the same player plays on by itself. What the
// server would have sent while it was down is lost, but nothing is inserted for it: the audio
// from before the restart and the audio after it join with no silence but the source's own (the
// restarted source begins at its file's start).
TEST_F(LiveStreams, AnIcecastStreamPlaysOnAcrossARestartOfTheServer) {
    const std::string source = media(kMp3);
    IcecastServer icecast;
    ASSERT_TRUE(icecast.start({{kMp3.mount, 8192}})) << icecast.errorLog();
    ASSERT_TRUE(icecast.startSource(kMp3.mount, source, kMp3.contentType, kMp3.muxer)) << icecast.errorLog();
    const std::string url = icecast.url(kMp3.mount);
    startPlayer(url);
    ASSERT_TRUE(playFor(5)) << ::testing::PrintToString(events.events());

    icecast.stop();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(icecast.restart()) << icecast.errorLog();
    ASSERT_TRUE(icecast.startSource(kMp3.mount, source, kMp3.contentType, kMp3.muxer)) << icecast.errorLog();
    ASSERT_TRUE(playFor(6)) << ::testing::PrintToString(events.events());

    EXPECT_FALSE(events.has("buffered " + url)) << "the live stream ended";
    EXPECT_EQ(events.countStartingWith("finish " + url + " "), 0u);
    EXPECT_EQ(events.countStartingWith("error"), 0u);
    finishAndExpectSourceAudio(source, kMp3.framesPerPacket, 2);
}

// The same in real time: the silence the restart costs is the time until the source was back,
// and at most a second more (a live stream refills after a second, and is tried again every
// second once it has played).
TEST_F(LiveStreams, AnIcecastRestartCostsAtMostASecondBeyondTheOutage) {
    for (const Codec& codec : {kMp3, kAac}) {
        SCOPED_TRACE(codec.name);
        const std::string source = media(codec);
        IcecastServer icecast;
        ASSERT_TRUE(icecast.start({{codec.mount, 8192}})) << icecast.errorLog();
        ASSERT_TRUE(icecast.startSource(codec.mount, source, codec.contentType, codec.muxer))
            << icecast.errorLog();
        startPlayer(icecast.url(codec.mount), true);
        ASSERT_TRUE(playFor(5)) << ::testing::PrintToString(events.events());

        const auto down = std::chrono::steady_clock::now();
        icecast.stop();
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(icecast.restart()) << icecast.errorLog();
        ASSERT_TRUE(icecast.startSource(codec.mount, source, codec.contentType, codec.muxer))
            << icecast.errorLog();
        const double outageSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
        ASSERT_TRUE(playFor(5)) << ::testing::PrintToString(events.events());
        player->dispose();
        const testing::Pcm out = testing::readWavSamples(outPath);
        const double silenceSeconds = static_cast<double>(testing::longestInnerSilenceFrames(out)) / 44100.0;
        std::printf("[ measured ] %s: source back after %.2f s, %.2f s of silence\n", codec.name,
                    outageSeconds, silenceSeconds);
        EXPECT_LE(silenceSeconds, outageSeconds + 1.0);
        EXPECT_EQ(events.countStartingWith("error"), 0u);
        player->setDelegate(nullptr);
        player.reset();
        events.clear();
    }
}

// Titles set through the admin interface reach the delegate; the metadata blocks never reach the
// audio.
class IcecastTitles : public LiveStreams, public ::testing::WithParamInterface<Codec> {};

TEST_P(IcecastTitles, ReachTheDelegateAndStayOutOfTheAudio) {
    const Codec& codec = GetParam();
    const std::string source = media(codec);
    IcecastServer icecast;
    ASSERT_TRUE(icecast.start({{codec.mount, 4096}})) << icecast.errorLog();
    ASSERT_TRUE(icecast.startSource(codec.mount, source, codec.contentType, codec.muxer))
        << icecast.errorLog();
    const std::string url = icecast.url(codec.mount);
    startPlayer(url);
    ASSERT_TRUE(playFor(1)) << ::testing::PrintToString(events.events());

    const std::string titles[] = {"Ondabar Test - Première", "It's \"live\"; Artist - Song ';' x"};
    for (const auto& title : titles) {
        ASSERT_TRUE(icecast.updateTitle(codec.mount, title)) << icecast.errorLog();
        EXPECT_TRUE(events.waitFor("title " + url + " " + title, 30s))
            << ::testing::PrintToString(events.events());
    }
    ASSERT_TRUE(playFor(4));
    finishAndExpectSourceAudio(source, codec.framesPerPacket, 1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, IcecastTitles, ::testing::Values(kMp3, kAac),
                         [](const ::testing::TestParamInfo<Codec>& codec) {
                             return std::string(codec.param.name);
                         });

// A URL on loopback where nothing listens (the port was free a moment ago).
std::string refusedUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + path;
}

// Station playlists as stations publish them, pointing at the mount with a dead entry first: a
// .pls file on disk (its first entry a mount Icecast does not have) and an .m3u link from a web
// server (its first entry on a port where nothing listens).
class IcecastPlaylists : public LiveStreams {
protected:
    // Starts Icecast with the MP3 source; answers the two playlists' URLs.
    std::vector<std::string> startWithPlaylists() {
        source = media(kMp3);
        EXPECT_TRUE(icecast.start({{kMp3.mount, 8192}})) << icecast.errorLog();
        EXPECT_TRUE(icecast.startSource(kMp3.mount, source, kMp3.contentType, kMp3.muxer))
            << icecast.errorLog();
        mount = icecast.url(kMp3.mount);
        const std::string pls = dir + "/station.pls";
        std::ofstream(pls) << "[playlist]\nNumberOfEntries=2\nFile1=" << icecast.url("/gone")
                           << "\nTitle1=Gone FM\nFile2=" << mount << "\nTitle2=Test FM\nVersion=2\n";
        EXPECT_TRUE(web.start());
        web.add("/listen.m3u", test::Resource::file("#EXTM3U\n#EXTINF:-1,Gone FM\n" + refusedUrl("/live") +
                                                        "\n#EXTINF:-1,Test FM\n" + mount + "\n",
                                                    "audio/x-mpegurl"));
        return {"file://" + pls, web.url("/listen.m3u")};
    }

    IcecastServer icecast;
    test::HttpFaultServer web;
    std::string source;
    std::string mount;
};

TEST_F(IcecastPlaylists, PlayTheMountThroughThePlayer) {
    for (const std::string& list : startWithPlaylists()) {
        SCOPED_TRACE(list);
        events.clear();
        startPlayer(list);
        ASSERT_TRUE(playFor(6)) << ::testing::PrintToString(events.events());
        EXPECT_TRUE(events.has("start " + list));
        EXPECT_EQ(events.countStartingWith("error"), 0u);
        finishAndExpectSourceAudio(source, kMp3.framesPerPacket, 1);
        player->setDelegate(nullptr);
        player.reset();
    }
}

#ifdef ONDABAR_PLAY_PATH
TEST_F(IcecastPlaylists, PlayTheMountThroughOndabarPlay) {
    for (const std::string& list : startWithPlaylists()) {
        SCOPED_TRACE(list);
        const std::string wav = dir + "/play.wav";
        // Paced like a sound card; once it has written seven seconds since it started playing, ended
        // by SIGTERM, which ondabar-play takes as a quit.
        integration::ChildProcess play(
            {ONDABAR_PLAY_PATH, "--output", "wav:" + wav, "--events", "jsonl", "--verbose", list});
        ASSERT_TRUE(play.started());
        ASSERT_TRUE(play.waitForOutput("\"event\":\"didStartPlayingQueueItemId\"", 60s))
            << play.output() << play.errors();
        const auto wavBytes = [&] {
            std::error_code ec;
            const auto size = fs::file_size(wav, ec);
            return ec ? 0 : static_cast<size_t>(size);
        };
        const size_t startedAt = wavBytes();
        EXPECT_TRUE(testing::waitUntil([&] { return wavBytes() >= startedAt + 7 * 44100 * 4; }, 60s));
        EXPECT_FALSE(play.waitForExit(0ms).has_value()) << "a live stream has no end\n" << play.errors();
        play.signal(SIGTERM);
        const auto status = play.waitForExit(30s);
        const std::string out = play.output();
        const std::string err = play.errors();
        EXPECT_EQ(out.find("\"event\":\"unexpectedError\""), std::string::npos) << out;
        EXPECT_NE(err.find("entry 1 ("), std::string::npos) << "the dead entry is logged\n" << err;
        EXPECT_NE(err.find("playing entry 2 (" + mount + ")"), std::string::npos) << err;
        EXPECT_EQ(status, std::optional<int>(0)) << "SIGTERM is a quit\n" << err;
        // The header was patched on the way out: its sizes are the file's.
        const std::vector<uint8_t> bytes = testing::readFileBytes(wav);
        ASSERT_GT(bytes.size(), 44u);
        uint32_t riffBytes = 0;
        uint32_t dataBytes = 0;
        std::memcpy(&riffBytes, bytes.data() + 4, 4);
        std::memcpy(&dataBytes, bytes.data() + 40, 4);
        EXPECT_EQ(riffBytes, bytes.size() - 8);
        EXPECT_EQ(dataBytes, bytes.size() - 44);
        expectSourceAudio(testing::readWavSamples(wav), source, kMp3.framesPerPacket, 1);
    }
}
#endif

#ifdef ONDABAR_PLAY_PATH
// ondabar-play writes the title as an event line.
TEST_F(LiveStreams, OndabarPlayWritesStreamTitleEvents) {
    const std::string source = media(kMp3);
    IcecastServer icecast;
    ASSERT_TRUE(icecast.start({{kMp3.mount, 4096}})) << icecast.errorLog();
    ASSERT_TRUE(icecast.startSource(kMp3.mount, source, kMp3.contentType, kMp3.muxer)) << icecast.errorLog();
    const std::string url = icecast.url(kMp3.mount);
    integration::ChildProcess play({ONDABAR_PLAY_PATH, "--events", "jsonl", "--output", "null", url});
    ASSERT_TRUE(play.started());
    // The title changes while it plays.
    ASSERT_TRUE(play.waitForOutput("\"didStartPlayingQueueItemId\"", 60s)) << play.output() << play.errors();
    ASSERT_TRUE(icecast.updateTitle(kMp3.mount, "Nightly \\ \"Mix\""));
    EXPECT_TRUE(play.waitForOutput("{\"event\":\"streamTitle\",\"id\":\"" + url +
                                       "\",\"title\":\"Nightly \\\\ \\\"Mix\\\"\",\"position\":",
                                   60s))
        << play.output() << play.errors();
    play.signal(SIGTERM);
    EXPECT_TRUE(play.waitForExit(30s).has_value());
}
#endif

// Fault server: a live ICY stream whose server closes cleanly after each copy of a short file
// plays on with the bytes of the next connection; stopping it ends it at once, for good.
TEST_F(LiveStreams, ACleanCloseOfALiveStreamIsALostConnection) {
    const std::string path = dir + "/short.mp3";
    ASSERT_TRUE(
        testing::run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                     "\"aevalsrc=0.3*sin(2*PI*(220+40*t)*t):s=44100:d=3\" -c:a libmp3lame -b:a 128k '" +
                     path + "'"));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/live", test::Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg", bytes));
    const std::string url = server.url("/live");

    // Rendered offline (as fast as the connections deliver): the reconnects are the subject, not
    // the pace.
    player =
        RPLAudioPlayer::initWithOptions({}, [] { return std::make_shared<audio::NullOutput>(1024, true); });
    player->setDelegate(&events);
    player->play(url);
    // Three seconds a connection: playing past seven seconds takes a third one.
    ASSERT_TRUE(playFor(7.5, 40s)) << ::testing::PrintToString(events.events());
    EXPECT_GE(server.requestsFor("/live").size(), 3u);
    EXPECT_FALSE(events.has("buffered " + url));

    player->stop();
    ASSERT_TRUE(testing::waitUntil([&] { return player->state() == RPLAudioPlayerState::Stopped; }, 30s));
    const size_t requests = server.requestsFor("/live").size();
    std::this_thread::sleep_for(4s); // longer than any retry delay after a close
    EXPECT_EQ(server.requestsFor("/live").size(), requests);
}

} // namespace
} // namespace ondabar
