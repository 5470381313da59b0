// Stream titles end to end, through ondabar-play's event lines: in step with the music on a real
// Icecast 2 MP3 mount fed by ezstream (tracks of distinct tones, so the change is found in the
// rendered WAV), from each chain's comment header on an Ogg Vorbis mount fed by ices2, and a few
// a second from a stream that changes its title after every byte.

#include "platform/output/WavFileOutput.h"
#include "tests/common/IcecastServer.h"
#include "tests/common/Process.h"
#include "tests/common/TempFolder.h"
#include "tests/integration/StreamTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::IcecastServer;

// Tracks of one steady tone each, tagged "Tone - <Hz> Hz", three seconds long, listed in a
// playlist file in `dir`. Answers the playlist's path.
constexpr int kToneHz[] = {300, 500, 700};
constexpr double kTrackSeconds = 3;

std::string makeTracks(const testing::TempFolder& dir, const char* extension) {
    std::string list;
    for (const int hz : kToneHz) {
        const std::string path = dir.path(std::to_string(hz) + extension);
        if (!testing::makeToneTrack(path, hz, kTrackSeconds, "Tone", std::to_string(hz) + " Hz", 320))
            return {};
        list += path + "\n";
    }
    return dir.file("tracks.txt", list);
}

// The tone that dominates each block of `blockFrames` frames of the left channel (0 for
// silence), by the power at each of kToneHz.
std::vector<int> tonesOf(const testing::Pcm& pcm, size_t blockFrames) {
    std::vector<int> tones;
    for (size_t at = 0; at + blockFrames <= testing::frameCount(pcm); at += blockFrames) {
        double loudness = 0;
        for (size_t i = 0; i < blockFrames; ++i)
            loudness += std::abs(pcm[2 * (at + i)]);
        if (loudness < 300.0 * blockFrames) {
            tones.push_back(0);
            continue;
        }
        int best = 0;
        double bestPower = -1;
        for (const int hz : kToneHz) {
            // Goertzel's power at `hz`.
            const double k = 2 * std::cos(2 * M_PI * hz / 44100.0);
            double s1 = 0, s2 = 0;
            for (size_t i = 0; i < blockFrames; ++i) {
                const double s0 = pcm[2 * (at + i)] + k * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
            if (power > bestPower) {
                bestPower = power;
                best = hz;
            }
        }
        tones.push_back(best);
    }
    return tones;
}

// Where one tone gives way to another: the seconds from the old tone's end to the new one's start
// (the silence of the encoders' padding and priming between two tracks), and the new tone.
struct ToneChange {
    double fromSeconds = 0;
    double toSeconds = 0;
    int hz = 0;
};
std::vector<ToneChange> toneChanges(const testing::Pcm& pcm) {
    constexpr size_t kBlock = 220; // 5 ms
    const auto tones = tonesOf(pcm, kBlock);
    std::vector<ToneChange> changes;
    int last = 0;
    size_t lastEnd = 0;
    for (size_t i = 0; i < tones.size(); ++i) {
        if (tones[i] == 0)
            continue;
        if (last != 0 && tones[i] != last)
            changes.push_back({lastEnd * kBlock / 44100.0, i * kBlock / 44100.0, tones[i]});
        last = tones[i];
        lastEnd = i + 1;
    }
    return changes;
}

class IcecastStreamTitles : public testing::IcecastPlayerTest {
protected:
    testing::TempFolder dir{"ondabar-titles"};
    IcecastServer icecast;
};

// An MP3 mount fed by ezstream, which updates the mount's title as each track begins: every title
// the player announces begins within 100 ms of the audio change to the track it names, in the
// render (written offline, so its frames are the item's frames).
TEST_F(IcecastStreamTitles, OnAnMp3MountEachTitleBeginsWithItsTrack) {
    if (access("/usr/bin/ezstream", X_OK) != 0)
        GTEST_SKIP() << "ezstream is not installed";
    const std::string tracks = makeTracks(dir, ".mp3");
    ASSERT_FALSE(tracks.empty());
    // A block every 2048 bytes: 51 ms of 320 kbps audio, the placement's granularity. (ezstream
    // sends 4096 bytes at a time and sets the title on a connection of its own: a busy Icecast
    // may read the last bytes of a track after the new title, which makes the block early by up
    // to those bytes; at a high bit rate they are little time.)
    ASSERT_TRUE(icecast.start({{"/mp3", 2048}})) << icecast.errorLog();
    ASSERT_TRUE(icecast.startEzstream("/mp3", tracks)) << icecast.errorLog();

    const std::string out = dir.path("out.wav");
    RPLAudioPlayerOptions options;
    // An offline render of a live stream runs dry at once and then waits to refill: a short wait
    // keeps its pace near the stream's, so that titles are not merged for coming in one burst.
    options.secondsRequiredToStartPlayingAfterBufferUnderun = 0.5;
    player = RPLAudioPlayer::initWithOptions(
        options, [out] { return std::make_shared<audio::WavFileOutput>(out, true); });
    player->setDelegate(&events);
    player->play(icecast.url("/mp3"));
    ASSERT_TRUE(testing::waitUntil([&] { return player->progress() >= 16; }, 60s))
        << ::testing::PrintToString(events.events()) << icecast.errorLog();
    player->dispose();
    main.loop().sync([] {});
    const auto titles = events.titles();
    const auto changes = toneChanges(testing::readWavSamples(out));

    // What Icecast sent at once on connecting (its burst of 64 KiB, under two seconds) was taken in before
    // anyone listened, when it reads its source less often: a title there may sit a little early.
    constexpr double kAfterBurstSeconds = 5;
    size_t checked = 0;
    for (const auto& title : titles) {
        if (title.positionSeconds < kAfterBurstSeconds)
            continue;
        SCOPED_TRACE(title.title + " at " + std::to_string(title.positionSeconds));
        const auto change = std::find_if(changes.begin(), changes.end(), [&](const ToneChange& c) {
            return "Tone - " + std::to_string(c.hz) + " Hz" == title.title &&
                   std::abs(c.fromSeconds - title.positionSeconds) < 1.5;
        });
        ASSERT_NE(change, changes.end()) << "no change to its tone near it";
        // Between the old tone's end and the new one's start, or within 100 ms of them.
        EXPECT_GE(title.positionSeconds, change->fromSeconds - 0.1);
        EXPECT_LE(title.positionSeconds, change->toSeconds + 0.1);
        ++checked;
    }
    // Every change after the burst has its title.
    const auto changesAfterBurst = std::count_if(changes.begin(), changes.end(), [&](const ToneChange& c) {
        return c.fromSeconds > kAfterBurstSeconds + 0.2 && c.toSeconds < 15.5;
    });
    EXPECT_GE(changesAfterBurst, 3);
    EXPECT_GE(static_cast<long>(checked), changesAfterBurst);
}

#ifdef ONDABAR_PLAY_PATH

struct TitleEvent {
    std::string title;
    double positionSeconds = 0;
};

// The streamTitle events of ondabar-play's event lines, in order.
std::vector<TitleEvent> titleEvents(const std::string& jsonl) {
    std::vector<TitleEvent> events;
    std::istringstream lines(jsonl);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "streamTitle")
            events.push_back({event.value("title", ""), event.value("position", -1.0)});
    }
    return events;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An ICY stream with a new title after every byte, sent as fast as the player takes it: a few
// announcements a second, each a title the stream had, in order, ending with the stream's last.
TEST(TitleFlood, OndabarPlayAnnouncesAFewTitlesASecondAndTheLastOneStays) {
    testing::TempFolder dir;
    const std::string mp3 = dir.path("chirp.mp3");
    ASSERT_TRUE(testing::makeChirp(mp3, "-c:a libmp3lame -b:a 128k"));
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto flood = test::Resource::icy(test::StatusLineKind::kIcyCrlf, "Flood FM", "audio/mpeg", readText(mp3));
    flood.source = test::BodySource::kLoopForever;
    // 40000 titles: two and a half seconds of the stream's audio, then the last one stays.
    flood.titles = test::InStreamTitles{1, "Title ", 40000};
    server.add("/flood", flood);

    const auto started = std::chrono::steady_clock::now();
    const auto result = testing::runProcess(
        {ONDABAR_PLAY_PATH, "--events", "jsonl", "--output", "null", server.url("/flood")}, {}, 10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(result.timedOut) << "a live stream plays until it is ended\n" << result.err;
    const auto events = titleEvents(result.out);
    ASSERT_FALSE(events.empty()) << result.out << result.err;
    EXPECT_LE(events.size(), static_cast<size_t>(seconds * 4) + 1) << "at most four a second";
    EXPECT_EQ(events.back().title, "Title 40000") << "the last title is the one that stays";
    for (size_t i = 1; i < events.size(); ++i) {
        const auto number = [](const std::string& title) { return std::stol(title.substr(6)); };
        EXPECT_GT(number(events[i].title), number(events[i - 1].title));
        EXPECT_GT(events[i].positionSeconds, events[i - 1].positionSeconds);
    }
}

// An Ogg Vorbis mount fed by ices2 with three tagged tracks (Icecast sends no metadata blocks for
// Ogg; each track is a chained stream with its own comment header): ondabar-play announces each
// track's title, in the playlist's order, a track's length apart.
TEST_F(IcecastStreamTitles, AnOggMountGivesEachChainsTitleThroughOndabarPlay) {
    if (access("/usr/bin/ices2", X_OK) != 0)
        GTEST_SKIP() << "ices2 is not installed";
    const std::string tracks = makeTracks(dir, ".ogg");
    ASSERT_FALSE(tracks.empty());
    ASSERT_TRUE(icecast.start({{"/ogg", 0}})) << icecast.errorLog();
    ASSERT_TRUE(icecast.startIces2("/ogg", tracks)) << icecast.errorLog();

    // Paced like a sound card: four tracks' worth of the stream.
    const auto result = testing::runProcess(
        {ONDABAR_PLAY_PATH, "--events", "jsonl", "--output", "null", icecast.url("/ogg")}, {}, 13s);
    EXPECT_TRUE(result.timedOut) << result.err;
    const auto titles = titleEvents(result.out);
    ASSERT_GE(titles.size(), 3u) << result.out << result.err << icecast.errorLog();
    // The first is the track playing when the player came; the others follow in order.
    const auto indexOf = [](const std::string& title) {
        for (size_t i = 0; i < std::size(kToneHz); ++i)
            if (title == "Tone - " + std::to_string(kToneHz[i]) + " Hz")
                return static_cast<long>(i);
        return -1L;
    };
    const long first = indexOf(titles[0].title);
    ASSERT_GE(first, 0) << titles[0].title;
    for (size_t i = 1; i < titles.size(); ++i) {
        SCOPED_TRACE(titles[i].title);
        EXPECT_EQ(indexOf(titles[i].title), static_cast<long>((first + i) % std::size(kToneHz)));
        // The first one's position is the join, not a track's start.
        if (i >= 2) {
            EXPECT_NEAR(titles[i].positionSeconds - titles[i - 1].positionSeconds, kTrackSeconds, 0.1);
        }
    }
}

#endif

} // namespace
} // namespace ondabar
