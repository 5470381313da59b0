// Live streams through the fault server's faults: a broadcast that runs whether or not anyone
// listens (each request joins it where it has got to, its burst first, as Icecast's listeners
// do), sent faster than it plays, closed cleanly or cut by the server, and a server that is away
// for a while. The player renders into a WAV output, in real time (paced like a sound card) and
// offline (--fast); the render is the broadcast's decode across the splices its reconnects make,
// and the silence it holds is what the faults cost.
#include "platform/output/WavFileOutput.h"
#include "tests/common/Process.h"
#include "tests/common/TempFolder.h"
#include "tests/integration/StreamTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace ondabar {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kBytesPerSecond = 16000; // 128 kbps
constexpr size_t kFramesPerPacket = 1152;

// A 30 s chirp as 128 kbps MP3 frames without a tag, so the broadcast's loop joins frames to
// frames; made once for the whole test program.
const std::string& broadcastFile() {
    static const std::string path = [] {
        static testing::TempFolder folder{"ondabar-live-faults"};
        const std::string file = folder.path("chirp.mp3");
        EXPECT_TRUE(testing::run(
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
            "\"aevalsrc=0.3*sin(2*PI*(220+40*t)*t)+0.05*sin(2*PI*3000*t)|0.3*sin(2*PI*(330+25*t)*t):"
            "s=44100:d=30\" -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 '" +
            file + "'"));
        return file;
    }();
    return path;
}

std::string fileBytes(const std::string& path) {
    const auto bytes = testing::readFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The broadcast: the file looped for ever at `rate` times its bit rate, `burst` bytes at once to
// each new listener.
test::Resource broadcast(double rate, uint64_t burst) {
    auto live = test::Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg",
                                    fileBytes(broadcastFile()));
    live.source = test::BodySource::kLoopForever;
    live.broadcast = true;
    live.pacing = test::Pacing{burst, static_cast<uint64_t>(rate * kBytesPerSecond)};
    return live;
}

std::string describe(const testing::SpliceComparison& c) {
    std::ostringstream text;
    text << c.matchedFrames << " of " << c.audibleFrames << " audible frames match; " << c.unmatchedStretches
         << " stretches do not, the longest " << c.longestUnmatchedFrames << " frames";
    return text.str();
}

class LiveFaultRun {
public:
    LiveFaultRun(bool offline, const std::string& wav)
        : path_(wav) {
        player = RPLAudioPlayer::initWithOptions(
            {}, [wav, offline] { return std::make_shared<audio::WavFileOutput>(wav, offline); });
        player->setDelegate(&events);
    }
    ~LiveFaultRun() { finish(); }

    // Waits until `seconds` of audio have been played.
    bool playFor(double seconds, std::chrono::milliseconds timeout = 90s) {
        return testing::waitUntil([&] { return player->progress() >= seconds; }, timeout);
    }
    testing::Pcm finish() {
        if (player) {
            player->dispose();
            player->setDelegate(nullptr);
            player.reset();
            main.loop().sync([] {});
        }
        return testing::readWavSamples(path_);
    }

    testing::MainThread main;
    testing::RecordingPlayerDelegate events;
    std::shared_ptr<RPLAudioPlayer> player;

private:
    std::string path_;
};

// The player's own offline render of the broadcast's file, which its renders are compared with.
const testing::Pcm& reference() {
    static const testing::Pcm pcm = [] {
        testing::TempFolder folder{"ondabar-live-reference"};
        LiveFaultRun run(true, folder.path("reference.wav"));
        const std::string url = "file://" + broadcastFile();
        run.player->play(url);
        EXPECT_TRUE(run.events.waitFor("finish " + url + " 1", 60s)); // the end of the queue
        return run.finish();
    }();
    return pcm;
}

// The render is the broadcast's decode: every audible stretch matches the reference, apart from
// the first frames after each splice (the join, the loop point, a reconnect).
void expectBroadcastAudio(const testing::Pcm& out, size_t splices) {
    const testing::Pcm& ref = reference();
    ASSERT_GT(testing::frameCount(ref), 44100u * 25);
    const size_t loops = testing::frameCount(out) / testing::frameCount(ref) + 1;
    const auto c = testing::compareAcrossSplices(out, ref, testing::equalSample);
    EXPECT_GT(c.matchedFrames, c.audibleFrames * 9 / 10) << describe(c);
    EXPECT_LE(c.unmatchedStretches, splices + loops) << describe(c);
    EXPECT_LE(c.longestUnmatchedFrames, 4 * kFramesPerPacket) << describe(c);
}

struct FaultCase {
    const char* name;
    double rate;
    std::optional<test::DropFault> drop;
    size_t requests; // the connections the player makes in the run
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

const FaultCase kFaultCases[] = {
    // Faster than it plays: the transfer is held back while the buffers are full, never taken
    // for a stall, and the one connection stays.
    {"TwiceTheRate", 2.0, std::nullopt, 1},
    // The server ends the response after 6 s of audio; the broadcast goes on.
    {"CleanClose", 1.0, test::DropFault{6 * kBytesPerSecond}, 2},
    {"CutByTheServer", 1.0, test::DropFault{6 * kBytesPerSecond, test::FaultRepeat::kFirstRequestOnly, true},
     2},
};

class LiveFaults : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

TEST_P(LiveFaults, RenderTheBroadcastsDecode) {
    const auto& [fault, offline] = GetParam();
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto live = broadcast(fault.rate, 64 * 1024);
    live.drop = fault.drop;
    server.add("/live", live);
    testing::TempFolder folder{"ondabar-live-fault"};
    LiveFaultRun run(offline, folder.path("out.wav"));
    run.player->play(server.url("/live"));
    ASSERT_TRUE(run.playFor(16)) << ::testing::PrintToString(run.events.events());
    const testing::Pcm out = run.finish();

    EXPECT_EQ(server.requestsFor("/live").size(), fault.requests);
    EXPECT_EQ(run.events.countStartingWith("error"), 0u);
    // Offline, nothing but audio is written; in real time a reconnect may cost a moment, never
    // the refill of seconds a file would wait for.
    EXPECT_LE(testing::longestInnerSilenceFrames(out),
              offline || fault.requests == 1 ? testing::kShortestGapFrames : 44100u / 2);
    expectBroadcastAudio(out, fault.requests);
}

INSTANTIATE_TEST_SUITE_P(Faults, LiveFaults,
                         ::testing::Combine(::testing::ValuesIn(kFaultCases), ::testing::Bool()),
                         [](const auto& param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "Offline" : "RealTime");
                         });

// The server closes cleanly and is away for a while: the silence in the real-time render is the
// outage, and at most a second more.
TEST(LiveOutage, ACleanCloseCostsAtMostASecondBeyondTheOutage) {
    for (const uint32_t outageMs : {0u, 3000u}) {
        SCOPED_TRACE(outageMs);
        test::HttpFaultServer server;
        ASSERT_TRUE(server.start());
        auto live = broadcast(1.0, 16 * 1024); // a small burst: the buffer holds about a second
        live.drop =
            test::DropFault{5 * kBytesPerSecond, test::FaultRepeat::kFirstRequestOnly, false, outageMs};
        server.add("/live", live);
        testing::TempFolder folder{"ondabar-live-outage"};
        LiveFaultRun run(false, folder.path("out.wav"));
        run.player->play(server.url("/live"));
        ASSERT_TRUE(run.playFor(12)) << ::testing::PrintToString(run.events.events());
        const testing::Pcm out = run.finish();
        EXPECT_GE(server.requestsFor("/live").size(), 2u);
        EXPECT_LE(testing::longestInnerSilenceFrames(out), (outageMs + 1000) * 44100 / 1000);
        expectBroadcastAudio(out, server.requestsFor("/live").size());
    }
}

#ifdef ONDABAR_PLAY_PATH
// Recording a live stream offline: the give-up timer counts time without audio written, so a
// stream paced at its bit rate is recorded for as long as it runs (here until SIGTERM), and the
// WAV is whole.
TEST(LiveRecording, FastWithAShortGiveUpRecordsAPacedLiveStreamWhole) {
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/live", broadcast(1.0, 16 * 1024));
    testing::TempFolder folder{"ondabar-live-record"};
    const std::string wav = folder.path("rec.wav");
    const auto result = testing::runProcess(
        {ONDABAR_PLAY_PATH, "--fast", "--output", "wav:" + wav, "--give-up-after", "3", server.url("/live")},
        {}, 22s);
    EXPECT_TRUE(result.timedOut) << "it gave up: " << result.err;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<uint8_t> bytes = testing::readFileBytes(wav);
    ASSERT_GT(bytes.size(), 44u);
    uint32_t dataBytes = 0;
    std::memcpy(&dataBytes, bytes.data() + 40, 4);
    EXPECT_EQ(dataBytes, bytes.size() - 44) << "the header was patched";
    const testing::Pcm out = testing::readWavSamples(wav);
    EXPECT_GE(testing::frameCount(out), 44100u * 19) << "20 s of a stream paced at its bit rate";
    EXPECT_LE(testing::longestInnerSilenceFrames(out), testing::kShortestGapFrames);
    EXPECT_EQ(server.requestsFor("/live").size(), 1u);
    expectBroadcastAudio(out, 1);
}
#endif

} // namespace
} // namespace ondabar
