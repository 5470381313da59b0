// An offline render (`ondabar-play --output wav:X --fast`) is exactly the decoded audio, whatever
// the source and whatever the network does: every test fixture from disk, and a song from the
// fault server through drops, stalls, trickling, chunked and unsized bodies and redirects. Each
// render must match ffmpeg's decode (correlation 0.99 or more, length within two codec frames;
// sample for sample where neither resamples nor mixes: 44.1 kHz stereo) and hold no silence
// inside it that the decode does not have. A live ICY stream of the song,
// whose server closes after each copy, must be exactly the player's render of the copies back to
// back.

#include "tests/common/PcmComparison.h"
#include "tests/common/Process.h"
#include "tests/support/HttpFaultServer.h"
#include "tools/PlayOptions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

namespace ondabar {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

enum class Served { FromDisk, OverHttp, Redirected, Icy };

struct RenderCase {
    const char* name;
    // A file of tests/fixtures (from disk), or the song the test makes (over HTTP).
    const char* fixture;
    uint32_t codecFrames; // frames of one codec frame at the source's rate
    double sourceRate;
    Served served = Served::FromDisk;
    std::function<void(test::Resource&, size_t songBytes)> fault = nullptr;
    // A chained stream: the fixture that is its first part, compared on its own (the parts
    // join differently in each decoder, so each part is lined up with its own lag).
    const char* firstPart = nullptr;
    // ffmpeg mixes mono to stereo at its own level, so only stereo is compared sample for sample.
    uint32_t sourceChannels = 2;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.name;
}

std::string caseName(const ::testing::TestParamInfo<RenderCase>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The song of the network cases: an 8 s 128 kbps MP3 whose tone rises, so that every position
// sounds different.
constexpr const char* kSong = nullptr;
constexpr uint32_t kMp3Frame = 1152;
// Linear PCM has no codec frames: its render has the reference's length (the resampler is drained
// at the end of the stream, as ffmpeg's is), within the 64 frames every case is allowed.
constexpr uint32_t kPcmSlack = 0;

const RenderCase kCases[] = {
    {"wav-pcm16", "wav-pcm16.wav", kPcmSlack, 8000},
    {"wav-pcm8", "wav-pcm8.wav", kPcmSlack, 8000},
    {"wav-pcm24-stereo", "wav-pcm24-stereo.wav", kPcmSlack, 8000},
    {"wav-pcm32", "wav-pcm32.wav", kPcmSlack, 8000},
    {"wav-float32", "wav-float32.wav", kPcmSlack, 8000},
    {"wav-float64", "wav-float64.wav", kPcmSlack, 8000},
    {"wav-extensible-3ch", "wav-extensible-3ch.wav", kPcmSlack, 8000},
    {"aiff-pcm16", "aiff-pcm16.aiff", kPcmSlack, 8000},
    {"aifc-sowt", "aifc-sowt.aifc", kPcmSlack, 8000},
    {"aifc-fl32", "aifc-fl32.aifc", kPcmSlack, 8000},
    {"caf-pcm16", "caf-pcm16.caf", kPcmSlack, 8000},
    {"caf-aac", "caf-aac.caf", 1024, 22050},
    {"mp3-cbr-id3", "mp3-cbr-id3.mp3", 1152, 44100, Served::FromDisk, nullptr, nullptr, 1},
    {"mp3-vbr-xing", "mp3-vbr-xing.mp3", 1152, 44100},
    {"mp3-cbr-noxing", "mp3-cbr-noxing.mp3", 1152, 32000},
    {"mp3-mpeg2", "mp3-mpeg2.mp3", 576, 22050},
    {"mp3-mpeg25", "mp3-mpeg25.mp3", 576, 8000},
    {"mp2-layer2", "mp2-layer2.mp2", 1152, 32000},
    {"adts-aac", "adts-aac.aac", 1024, 22050},
    {"ac3-mono", "ac3-mono.ac3", 1536, 48000},
    {"m4a-aac-moov-first", "m4a-aac-moov-first.m4a", 1024, 44100},
    {"m4a-aac-moov-last", "m4a-aac-moov-last.m4a", 1024, 44100},
    {"3gp-aac-mono", "3gp-aac-mono.3gp", 1024, 22050},
    {"m4a-alac", "m4a-alac.m4a", 4096, 22050},
    {"flac-seektable", "flac-seektable.flac", 4608, 44100},
    {"flac-no-seektable", "flac-no-seektable.flac", 4608, 22050},
    {"ogg-vorbis", "ogg-vorbis.ogg", 2048, 44100},
    {"ogg-opus", "ogg-opus.opus", 960, 48000},
    {"ogg-flac", "ogg-flac.oga", 4608, 22050},
    {"ogg-chained-vorbis", "ogg-chained-vorbis.ogg", 2 * 2048, 44100, Served::FromDisk, nullptr,
     "ogg-vorbis.ogg"},
    // The song over HTTP, through the fault server's modes.
    {"http", kSong, kMp3Frame, 44100, Served::OverHttp},
    {"http-drop", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t bytes) { r.drop = test::DropFault{bytes / 3}; }},
    {"http-drop-with-reset", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t bytes) {
         r.drop = test::DropFault{bytes / 3, test::FaultRepeat::kFirstRequestOnly, true};
     }},
    {"http-drop-every-n-bytes", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t bytes) {
         r.drop = test::DropFault{bytes / 5, test::FaultRepeat::kEveryRequest};
     }},
    {"http-stall-3s", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t bytes) {
         r.stall = test::StallFault{bytes / 4, 3000};
     }},
    // Longer than the auto-recovering source's 15 s without data: it reconnects at the position.
    {"http-stall-20s", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t bytes) {
         r.stall = test::StallFault{bytes / 4, 20000};
     }},
    // Slower than real time: the player rebuffers again and again.
    {"http-trickle", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t) {
         r.pacing = test::Pacing{4096, 12000};
     }},
    {"http-chunked", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t) {
         r.framing = test::BodyFraming::kChunked;
         r.chunkBytes = 1000;
     }},
    {"http-no-length", kSong, kMp3Frame, 44100, Served::OverHttp,
     [](test::Resource& r, size_t) { r.framing = test::BodyFraming::kCloseDelimited; }},
    {"http-redirects", kSong, kMp3Frame, 44100, Served::Redirected},
    {"icy", kSong, kMp3Frame, 44100, Served::Icy},
};

class OfflineRender : public ::testing::TestWithParam<RenderCase> {
protected:
    void SetUp() override {
        if (!testing::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        dir_ = fs::temp_directory_path() /
               ("ondabar-offline-" + std::to_string(getpid()) + "-" + caseName({GetParam(), 0}));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string makeSong() {
        const std::string song = path("song.mp3");
        const auto made =
            runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "aevalsrc=0.5*sin(2*PI*(250+40*t)*t):s=44100:d=8", "-ac", "2", "-b:a", "128k", song});
        EXPECT_EQ(made.exitStatus, 0) << made.err;
        return song;
    }

    // The ICY stream of the song, whose server closes cleanly after each copy: every close is a
    // lost connection, and the next connection's copy follows on in the same item. The bytes the
    // player parses are then the song's, back to back, and so the render must be exactly what the
    // player renders of a file holding the song that many times: the same decoder, sample for
    // sample, with nothing inserted at a join (the offline output waits out the reconnect) and
    // nothing lost; the run's end (the signal) cuts it anywhere. The looped file is served without
    // a length, as the stream is: neither is one file, so neither is trimmed by the first copy's
    // encoder tag.
    void expectLiveRender(const testing::Pcm& rendered, const std::string& song, size_t connections,
                          test::HttpFaultServer& server) {
        const auto songBytes = testing::readFileBytes(song);
        const size_t copies = connections + 1;
        std::string looped;
        for (size_t i = 0; i < copies; ++i)
            looped.append(songBytes.begin(), songBytes.end());
        auto resource = test::Resource::file(looped);
        resource.framing = test::BodyFraming::kCloseDelimited;
        server.add("/looped.mp3", resource);
        const std::string referenceWav = path("looped.wav");
        const auto made = runProcess(
            {ONDABAR_PLAY_PATH, "--output", "wav:" + referenceWav, "--fast", server.url("/looped.mp3")},
            {{"XDG_CACHE_HOME", path("cache")}}, std::chrono::seconds(60));
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        const auto reference = testing::readWavSamples(referenceWav);
        const size_t songFrames = testing::frameCount(reference) / copies;
        // Three connections at least: the run went through two joins.
        EXPECT_GE(connections, 3u);
        EXPECT_GT(testing::frameCount(rendered), 2 * songFrames)
            << "the stream did not play on after a close";
        EXPECT_LE(testing::frameCount(rendered), testing::frameCount(reference));
        const size_t matched = testing::matchingFrames(rendered, 0, reference, 0, testing::equalSample);
        EXPECT_EQ(matched, testing::frameCount(rendered))
            << "first difference at frame " << matched << " (copy "
            << matched / std::max<size_t>(songFrames, 1) << ")";
    }

    fs::path dir_;
};

TEST_P(OfflineRender, IsExactlyTheDecodedAudio) {
    const RenderCase& c = GetParam();
    std::string source;
    std::string argument;
    test::HttpFaultServer server;
    if (c.fixture) {
        source = std::string(ONDABAR_SOURCE_DIR) + "/tests/fixtures/" + c.fixture;
        argument = source;
    } else {
        source = makeSong();
        const auto bytes = testing::readFileBytes(source);
        ASSERT_TRUE(server.start());
        const std::string body(bytes.begin(), bytes.end());
        auto resource = c.served == Served::Icy ? test::Resource::icy(test::StatusLineKind::kIcyCrlf,
                                                                      "Test FM", "audio/mpeg", body)
                                                : test::Resource::file(body);
        if (c.fault)
            c.fault(resource, bytes.size());
        // A station sends at about its bit rate (here 2.5 times it, to keep the test short).
        if (c.served == Served::Icy)
            resource.pacing = test::Pacing{16384, 40000};
        server.add("/song.mp3", resource);
        if (c.served == Served::Redirected) {
            server.addRedirectChain({"/a", "/b", "/c"}, "/song.mp3");
            argument = server.url("/a");
        } else {
            argument = server.url("/song.mp3");
        }
    }
    const std::string out = path("out.wav");
    std::vector<std::string> command = {ONDABAR_PLAY_PATH, "--output", "wav:" + out, "--fast", argument};
    // A live stream has no end (its server's close is a lost connection: the player connects
    // again and plays on): the run is ended as a listener would end it, by a signal.
    if (c.served == Served::Icy)
        command.insert(command.begin(), {"timeout", "--preserve-status", "-s", "INT", "12"});
    const auto result = runProcess(command, {{"XDG_CACHE_HOME", path("cache")}}, std::chrono::seconds(120));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto bytes = testing::readFileBytes(out);
    ASSERT_GE(bytes.size(), 44u);
    uint32_t dataBytes;
    std::memcpy(&dataBytes, bytes.data() + 40, 4);
    EXPECT_EQ(dataBytes + 44, bytes.size()) << "a valid WAV";

    const auto rendered = testing::readWavSamples(out);
    if (c.served == Served::Icy) {
        expectLiveRender(rendered, source, server.requestsFor("/song.mp3").size(), server);
        return;
    }
    const auto reference = testing::ffmpegDecode(source);
    ASSERT_GT(reference.size(), 2u * 4410) << "a tenth of a second at least";
    if (c.firstPart) {
        const auto first =
            testing::ffmpegDecode(std::string(ONDABAR_SOURCE_DIR) + "/tests/fixtures/" + c.firstPart);
        const auto split = static_cast<long>(std::min({first.size(), reference.size(), rendered.size()}));
        const std::vector<int16_t> ours[2] = {{rendered.begin(), rendered.begin() + split},
                                              {rendered.begin() + split, rendered.end()}};
        const std::vector<int16_t> theirs[2] = {{reference.begin(), reference.begin() + split},
                                                {reference.begin() + split, reference.end()}};
        for (int part = 0; part < 2; ++part)
            EXPECT_GE(testing::comparePcm(theirs[part], ours[part], 4000).correlation, 0.99)
                << "part " << part;
    } else {
        const auto match = testing::comparePcm(reference, rendered);
        EXPECT_GE(match.correlation, 0.99) << "lag " << match.lagFrames;
        // A 44.1 kHz stereo source needs neither resampling nor mixing, so ffmpeg's decode is the
        // engine's sample for sample (MPEG audio within the rounding in which ffmpeg's decoder and
        // libmpg123 differ). A file that gives its priming and padding (an MP3's encoder tag, an
        // MP4's edit list) is trimmed of both, as ffmpeg trims its priming: the two begin
        // together. ffmpeg keeps an MP4's padding (less than a packet), the engine does not.
        if (c.sourceRate == 44100 && c.sourceChannels == 2) {
            const bool mpeg = !c.fixture || std::string_view(c.fixture).ends_with(".mp3");
            const auto at = testing::locate(rendered, reference, 2 * c.codecFrames,
                                            mpeg ? testing::sameSample : testing::equalSample);
            ASSERT_GE(at.offsetFrames, 0) << "no alignment";
            const std::string_view file = c.fixture ? c.fixture : "";
            if (file.ends_with(".m4a") || file == "mp3-vbr-xing.mp3") {
                EXPECT_EQ(at.offsetFrames, 0) << "priming left in the render";
            }
            const size_t ours = testing::frameCount(rendered) - static_cast<size_t>(at.offsetFrames);
            EXPECT_EQ(at.matchedFrames, std::min(testing::frameCount(reference), ours))
                << "first difference at frame " << at.matchedFrames << " of the reference";
            EXPECT_LE(testing::frameCount(reference) - at.matchedFrames, c.codecFrames);
        }
    }
    const double toleranceFrames = 2.0 * c.codecFrames * 44100.0 / c.sourceRate + 64;
    EXPECT_NEAR(static_cast<double>(testing::frameCount(rendered)),
                static_cast<double>(testing::frameCount(reference)), toleranceFrames);
    EXPECT_LE(testing::longestInnerSilenceFrames(rendered),
              std::max(testing::longestInnerSilenceFrames(reference), testing::kShortestGapFrames));
}

INSTANTIATE_TEST_SUITE_P(Sources, OfflineRender, ::testing::ValuesIn(kCases), caseName);

} // namespace
} // namespace ondabar
