// Recording a live stream with ondabar-play --record: a real Icecast 2 mount whose title is set
// through its admin interface, the files checked with ffprobe and against the stream's own bytes
// (what a second listener got from the mount), and a recording folder on a full disk.

#include "tests/common/IcecastServer.h"
#include "tests/common/Process.h"
#include "tests/integration/IntegrationSupport.h"
#include "tests/integration/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;
using testing::IcecastServer;

constexpr size_t kTagBytes = 4096; // the padded ID3v2 tag each MP3 file starts with

// The bytes of a file that is being written: `name` ".mp3.part" in `folder`, 0 when there is none.
uintmax_t partBytes(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    const auto size = fs::file_size(folder / (name + ".mp3.part"), ec);
    return ec ? 0 : size;
}

template <typename P> bool waitUntil(P&& done, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string ffprobe(const std::string& path, const std::string& entries) {
    return testing::runProcess(
               {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", path})
        .out;
}

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IcecastServer::available())
            GTEST_SKIP() << "icecast2 (or ffmpeg) is not installed: install Debian's icecast2 package";
        source = home.path("chirp.mp3");
        ASSERT_TRUE(testing::makeChirp(source, "-c:a libmp3lame -b:a 128k"));
        ASSERT_TRUE(icecast.start({{"/mp3", 8192}})) << icecast.errorLog();
        ASSERT_TRUE(icecast.startSource("/mp3", source, "audio/mpeg", "mp3")) << icecast.errorLog();
    }

    TempFolder home{"ondabar-recording"};
    IcecastServer icecast;
    std::string source;
};

TEST_F(Recording, AnIcecastMountThroughThreeTitleChangesGivesFourFiles) {
    const std::string url = icecast.url("/mp3");
    const fs::path folder = home.path("recordings");
    ASSERT_TRUE(icecast.updateTitle("/mp3", "Alpha - One")) << icecast.errorLog();

    // A second listener, without metadata: the stream's own bytes, from before the recording to
    // after it.
    const std::string capture = home.path("capture.mp3");
    pid_t listener = testing::spawnWithLog({"curl", "-s", "-N", "-o", capture, url}, home.path("curl.log"));
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(capture) && fs::file_size(capture) > 16 * 1024; }));

    ChildProcess play(
        {ONDABAR_PLAY_PATH, "--output", "null", "--events", "jsonl", "--record", folder.string(), url});
    ASSERT_TRUE(play.waitForOutput("\"title\":\"Alpha - One\"", 60s)) << play.output() << play.errors();
    // Each title holds a few seconds of audio before the next is announced.
    const char* const titles[] = {"Alpha - One", "Beta - Two", "Gamma - Three", "Delta - Four"};
    for (size_t i = 0; i < std::size(titles); ++i) {
        SCOPED_TRACE(titles[i]);
        if (i > 0) {
            ASSERT_TRUE(icecast.updateTitle("/mp3", titles[i])) << icecast.errorLog();
            ASSERT_TRUE(play.waitForOutput(std::string("\"title\":\"") + titles[i] + "\"", 60s))
                << play.output() << play.errors();
        }
        // The file being written is named after its title, but for the first one: when the
        // stream's first bytes came before its first title (as on a loaded machine), the recorder
        // opened it as "Recording", and the title names it when it is closed.
        const auto writing = [&] {
            return i == 0 ? std::max(partBytes(folder, titles[0]), partBytes(folder, "Recording"))
                          : partBytes(folder, titles[i]);
        };
        ASSERT_TRUE(waitUntil([&] { return writing() > kTagBytes + 32 * 1024; })) << play.errors();
    }
    play.signal(SIGTERM);
    ASSERT_EQ(play.waitForExit(30s), 0) << play.errors();
    testing::endProcess(listener);

    const std::vector<std::pair<std::string, bool>> files = {
        {"Alpha - One (partial).mp3", true},
        {"Beta - Two.mp3", false},
        {"Gamma - Three.mp3", false},
        {"Delta - Four (partial).mp3", true},
    };
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expectedNames;
    for (const auto& [name, partial] : files)
        expectedNames.push_back(name);
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(names, expectedNames) << "one file per title, no .part left";
    for (const auto& [name, partial] : files) {
        EXPECT_NE(play.output().find("{\"event\":\"recordingFinished\",\"path\":\"" +
                                     (folder / name).string() +
                                     "\",\"partial\":" + (partial ? "true" : "false") + "}"),
                  std::string::npos)
            << name << "\n"
            << play.output();
    }

    // Each file decodes as MP3 and carries its artist and title.
    std::string recorded;
    for (const auto& [name, partial] : files) {
        SCOPED_TRACE(name);
        const std::string path = (folder / name).string();
        const auto decoded = testing::runProcess({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
        EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
        EXPECT_EQ(decoded.err, "") << "decoding errors";
        EXPECT_EQ(ffprobe(path, "stream=codec_name"), "codec_name=mp3\n");
        const size_t dash = name.find(" - ");
        const std::string artist = name.substr(0, dash);
        const std::string title = name.substr(dash + 3, name.find_first_of(".(", dash + 3) - dash - 3);
        const std::string tags = ffprobe(path, "format_tags=artist,title");
        EXPECT_NE(tags.find("TAG:artist=" + artist + "\n"), std::string::npos) << tags;
        EXPECT_NE(
            tags.find("TAG:title=" + std::string(title.substr(0, title.find_last_not_of(' ') + 1)) + "\n"),
            std::string::npos)
            << tags;
        const std::string bytes = readFile(path);
        ASSERT_GT(bytes.size(), kTagBytes + 16 * 1024);
        recorded += bytes.substr(kTagBytes);
    }
    // The files' audio, back to back, is a stretch of the stream's own bytes: nothing re-encoded,
    // no metadata left in, nothing lost or doubled where one file ends and the next begins.
    const std::string stream = readFile(capture);
    EXPECT_NE(stream.find(recorded), std::string::npos)
        << recorded.size() << " recorded bytes are not a stretch of the " << stream.size() << " streamed";
}

TEST_F(Recording, AFullDiskStopsTheRecordingWhilePlaybackGoesOn) {
    // The recording folder on a 48 KiB tmpfs of the player's own mount namespace: about three
    // seconds of the stream.
    const std::string folder = home.path("small");
    fs::create_directories(folder);
    const std::string wav = home.path("played.wav");
    ChildProcess play({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                       "mount -t tmpfs -o size=48k tmpfs \"$0\" && exec \"$@\"", folder, ONDABAR_PLAY_PATH,
                       "--output", "wav:" + wav, "--events", "jsonl", "--record", folder,
                       icecast.url("/mp3")});
    const bool stopped = play.waitForOutput("\"event\":\"recordingStopped\"", 60s);
    if (!stopped && play.errors().find("mount:") != std::string::npos)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << play.errors();
    ASSERT_TRUE(stopped) << play.output() << play.errors();
    EXPECT_NE(play.output().find("is full"), std::string::npos) << play.output();
    // The message on stderr follows the event on stdout: the two pipes are read apart.
    EXPECT_TRUE(
        play.waitForErrors("ondabar-play: recording stopped: the disk holding " + folder + " is full", 30s))
        << play.errors();
    // Playback goes on: another second of audio reaches the output after the stop.
    std::error_code ec;
    const auto atStop = fs::file_size(wav, ec);
    EXPECT_TRUE(waitUntil([&] { return fs::file_size(wav, ec) > atStop + 44100 * 4; }, 30s));
    EXPECT_EQ(play.output().find("unexpectedError"), std::string::npos) << play.output();
    play.signal(SIGTERM);
    EXPECT_EQ(play.waitForExit(30s), 0) << play.errors();
}

} // namespace
} // namespace ondabar::integration
