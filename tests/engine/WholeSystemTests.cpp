// Whole-system tests: real files through the local file source, the parser, the converter and
// the graph into a WAV output device, compared with ffmpeg's reference decode.

#include "platform/output/WavFileOutput.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace ondabar {
namespace {

namespace fs = std::filesystem;

class WholeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        char pattern[] = "/tmp/ondabar-engine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (player) {
            player->dispose();
            player->setDelegate(nullptr);
        }
        main.loop().sync([] {});
        if (!dir.empty())
            fs::remove_all(dir);
    }
    void startPlayer(bool fast, RPLAudioPlayerOptions options = {}) {
        outPath = (dir / "out.wav").string();
        const std::string path = outPath;
        player = RPLAudioPlayer::initWithOptions(
            options, [path, fast] { return std::make_shared<audio::WavFileOutput>(path, fast); });
        player->setDelegate(&delegate);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const auto path = (dir / name).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    // ffmpeg's decode of `path` as 44.1 kHz s16 stereo; the left channel.
    std::vector<int16_t> reference(const std::string& path) {
        const auto raw = (dir / (fs::path(path).filename().string() + ".raw")).string();
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -y -i '" + path + "' -f s16le -ar 44100 -ac 2 '" + raw + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return leftOf(testing::readFile(raw), 0);
    }
    // The output WAV's left channel.
    std::vector<int16_t> output() { return leftOf(testing::readFile(outPath), 44); }
    static std::vector<int16_t> leftOf(const std::vector<uint8_t>& bytes, size_t offset) {
        std::vector<int16_t> left;
        for (size_t i = offset; i + 4 <= bytes.size(); i += 4) {
            int16_t v;
            std::memcpy(&v, bytes.data() + i, 2);
            left.push_back(v);
        }
        return left;
    }
    static size_t firstSound(const std::vector<int16_t>& s, size_t from = 0) {
        while (from < s.size() && s[from] == 0)
            ++from;
        return from;
    }

    testing::MainThread main;
    testing::RecordingPlayerDelegate delegate;
    std::shared_ptr<RPLAudioPlayer> player;
    fs::path dir;
    std::string outPath;
};

TEST_F(WholeSystem, TwoWavFilesPlayInOrderWithNothingBetweenThem) {
    const auto a = write("a.wav", testing::makeWav(66150));
    const auto b = write("b.wav", testing::makeWav(30000, 7000));
    startPlayer(false); // paced: the second file is read ahead while the first sounds
    player->play("file://" + a);
    ASSERT_TRUE(delegate.waitFor("start file://" + a));
    player->queue("file://" + b);
    const auto finished = [&] {
        return delegate.has("finish file://" + b + " 1") || delegate.has("finish file://" + b + " 0");
    };
    ASSERT_TRUE(testing::eventually(finished, std::chrono::seconds(20)));
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; }));
    EXPECT_EQ(player->stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
    player->dispose();
    auto expected = reference(a);
    const auto second = reference(b);
    expected.insert(expected.end(), second.begin(), second.end());
    const auto out = output();
    const size_t first = firstSound(out);
    ASSERT_GE(out.size(), first + expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(out[first + i], expected[i]) << "frame " << i;
    for (size_t i = first + expected.size(); i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << "frame " << i;
    const auto events = delegate.itemEvents();
    const std::vector<std::string> prefix = {"start file://" + a, "buffered file://" + a};
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2), prefix);
    const auto pos = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(pos("finish file://" + a + " 0"), pos("start file://" + b));
    EXPECT_LT(pos("buffered file://" + b), static_cast<long>(events.size()));
}

TEST_F(WholeSystem, FastOutputPlaysAWavIdenticalToTheReference) {
    const auto a = write("a.wav", testing::makeWav(30000));
    startPlayer(true);
    player->play("file://" + a);
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; },
                                    std::chrono::seconds(20)));
    player->dispose();
    const auto expected = reference(a);
    const auto out = output();
    const size_t first = firstSound(out);
    ASSERT_GE(out.size(), first + expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(out[first + i], expected[i]) << "frame " << i;
}

TEST_F(WholeSystem, Mp3SeekLandsWithinOneFrameAndProgressReportsIt) {
    const auto mp3 = (dir / "tone.mp3").string();
    // A tone whose frequency rises with time, so that every position sounds different.
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.5*sin(2*PI*(200+40*t)*t):s=44100:d=10\" -ac 2 -b:a 128k '" +
                             mp3 + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    startPlayer(false);
    player->setMeteringEnabled(false);
    player->play("file://" + mp3);
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Playing; },
                                    std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Mark the moment of the seek in the output: everything rendered up to now is cut off below.
    const auto device = std::dynamic_pointer_cast<audio::WavFileOutput>(player->outputDevice());
    ASSERT_NE(device, nullptr);
    player->seekToTime(5.0);
    ASSERT_TRUE(testing::eventually([&] { return !player->internals().seekToTimeWasRequested.load(); }));
    const uint64_t seekFrame = device->framesWritten();
    const double landed = player->progress();
    EXPECT_NEAR(landed, 5.0, 1152 / 44100.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    player->dispose();
    const auto ref = reference(mp3);
    const auto out = output();
    // The first sound after the seek, matched against the reference around 5 s.
    const size_t start = firstSound(out, static_cast<size_t>(seekFrame) + 1024);
    ASSERT_LT(start + 4096, out.size());
    // Skip the decoder's first two frames after the jump (its bit reservoir refills there).
    const size_t skip = 2304;
    const size_t window = 2048;
    double best = -1;
    long bestAt = -1;
    for (long at = 5 * 44100 - 3 * 1152 + static_cast<long>(skip);
         at <= 5 * 44100 + 3 * 1152 + static_cast<long>(skip); ++at) {
        double dot = 0, na = 0, nb = 0;
        for (size_t i = 0; i < window; ++i) {
            const double x = out[start + skip + i], y = ref[static_cast<size_t>(at) + i];
            dot += x * y;
            na += x * x;
            nb += y * y;
        }
        const double c = dot / std::sqrt(na * nb + 1e-9);
        if (c > best) {
            best = c;
            bestAt = at;
        }
    }
    EXPECT_GT(best, 0.95);
    // The first sound after the seek is the reported landing time, within one MP3 frame.
    const double audibleSeconds = static_cast<double>(bestAt - static_cast<long>(skip)) / 44100.0;
    EXPECT_NEAR(audibleSeconds, landed, 1152 / 44100.0) << "best match " << best;
}

TEST_F(WholeSystem, CorruptFileFailsForThePlayingItemOnly) {
    auto bytes = testing::makeWav(4000);
    bytes[20] = 0x34; // a format code no parser knows
    bytes[21] = 0x12;
    const auto bad = write("bad.wav", bytes);
    startPlayer(true);
    player->play("file://" + bad);
    ASSERT_TRUE(delegate.waitFor("error 2"));
    // The state became Error (the empty item then ends, which stops the output).
    bool sawError = false;
    for (const auto& e : delegate.events())
        sawError |= e.rfind("state 32 ", 0) == 0;
    EXPECT_TRUE(sawError);
}

std::vector<int16_t> nonZero(const std::vector<int16_t>& s) {
    std::vector<int16_t> out;
    for (auto v : s)
        if (v != 0)
            out.push_back(v);
    return out;
}

TEST_F(WholeSystem, StreamThroughDropsAndAStallPlaysEverySampleOnce) {
    const auto mp3 = (dir / "song.mp3").string();
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.5*sin(2*PI*(300+30*t)*t):s=44100:d=6\" -ac 2 -b:a 128k '" +
                             mp3 + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto bytes = testing::readFile(mp3);
    ondabar::test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto resource = ondabar::test::Resource::file(std::string(bytes.begin(), bytes.end()));
    resource.drop = ondabar::test::DropFault{bytes.size() / 11, ondabar::test::FaultRepeat::kEveryRequest};
    resource.stall = ondabar::test::StallFault{bytes.size() / 22, 2500};
    server.add("/song.mp3", resource);

    startPlayer(false);
    const std::string url = server.url("/song.mp3");
    player->play(url);
    const auto finished = [&] {
        return delegate.has("finish " + url + " 1") || delegate.has("finish " + url + " 0");
    };
    ASSERT_TRUE(testing::eventually(finished, std::chrono::seconds(60)))
        << ::testing::PrintToString(delegate.events());
    player->dispose();
    EXPECT_GE(server.connectionCount(), 11u);
    EXPECT_FALSE(delegate.has("error 5"));

    // Gaps (silence) may stand where the stream stalled; no sample may be lost or repeated. The
    // reference is the player's own offline render of the local file (its MP3 decoder is not
    // ffmpeg's, whose samples differ in rounding).
    const auto out = nonZero(output());
    player->setDelegate(nullptr);
    startPlayer(true);
    player->play("file://" + mp3);
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; },
                                    std::chrono::seconds(20)));
    player->dispose();
    const auto ref = nonZero(output());
    ASSERT_GT(out.size(), 44100u * 5);
    // Align the starts (encoder delay may be trimmed differently), then compare exactly.
    long shift = -1;
    for (long s = 0; s < 3000 && shift < 0; ++s)
        if (std::equal(out.begin(), out.begin() + 64, ref.begin() + s))
            shift = s;
    for (long s = 1; s < 3000 && shift < 0; ++s)
        if (std::equal(ref.begin(), ref.begin() + 64, out.begin() + s))
            shift = -s - 1000000;
    ASSERT_NE(shift, -1) << "no alignment";
    const size_t outStart = shift >= 0 ? 0 : static_cast<size_t>(-(shift + 1000000));
    const size_t refStart = shift >= 0 ? static_cast<size_t>(shift) : 0;
    const size_t n = std::min(out.size() - outStart, ref.size() - refStart);
    EXPECT_GT(n + 2 * 1152 * 2, ref.size());
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[outStart + i], ref[refStart + i]) << "sample " << i;
}

} // namespace
} // namespace ondabar
