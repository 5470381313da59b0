// ondabar-play as its users and scripts see it: exit codes, event lines and the PCM it renders.

#include "tests/common/PcmComparison.h"
#include "tests/common/Process.h"
#include "tests/common/ProcessMaps.h"
#include "tests/support/HttpFaultServer.h"
#include "tools/PlayOptions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

namespace ondabar {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

using testing::ffmpegDecode;

class PlayTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ondabar-play-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A tone as a 44.1 kHz stereo WAV, so the rendered PCM can be compared sample for sample.
    std::string tone(const std::string& name, int frequencyHz, double seconds) {
        const std::string file = path(name);
        const auto made =
            runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=f=" + std::to_string(frequencyHz) + ":d=" + std::to_string(seconds), "-ac", "2",
                        "-ar", "44100", "-c:a", "pcm_s16le", file});
        EXPECT_EQ(made.exitStatus, 0) << made.err;
        return file;
    }

    testing::ProcessResult play(std::vector<std::string> args) {
        args.insert(args.begin(), ONDABAR_PLAY_PATH);
        return runProcess(args, {{"XDG_CACHE_HOME", path("cache")}});
    }

    fs::path dir_;
};

TEST_F(PlayTool, UsageAndHelp) {
    EXPECT_EQ(play({}).exitStatus, 2);
    EXPECT_EQ(play({"--volume", "loud", "x.wav"}).exitStatus, 2);
    const auto help = play({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("Usage: ondabar-play"), std::string::npos);
    EXPECT_EQ(play({"--version"}).exitStatus, 0);
}

TEST_F(PlayTool, TwoFileQueuePlaysBothInOrderIntoTheWavOutput) {
    const std::string a = tone("a.wav", 440, 1.5);
    const std::string b = tone("b.wav", 660, 2.0);
    const auto result = play({"--output", "wav:" + path("out.wav"), "--fast", "--events", "jsonl", a, b});
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;

    // The events name the items by their file URLs, in the order they happen.
    const std::string urlA = play::urlForArgument(a);
    const std::string urlB = play::urlForArgument(b);
    const auto at = [&](const std::string& needle) { return result.out.find(needle); };
    const size_t startA = at("{\"event\":\"didStartPlayingQueueItemId\",\"id\":\"" + urlA + "\"}");
    const size_t startB = at("{\"event\":\"didStartPlayingQueueItemId\",\"id\":\"" + urlB + "\"}");
    const size_t finishA = at("{\"event\":\"didFinishPlayingQueueItemId\",\"id\":\"" + urlA + "\"");
    const size_t finishB = at("{\"event\":\"didFinishPlayingQueueItemId\",\"id\":\"" + urlB + "\"");
    ASSERT_NE(startA, std::string::npos) << result.out;
    ASSERT_NE(startB, std::string::npos) << result.out;
    ASSERT_NE(finishA, std::string::npos) << result.out;
    ASSERT_NE(finishB, std::string::npos) << result.out;
    EXPECT_LT(startA, finishA);
    EXPECT_LT(finishA, finishB);
    EXPECT_NE(at("{\"event\":\"didFinishBufferingSourceWithQueueItemId\",\"id\":\"" + urlB + "\"}"),
              std::string::npos);
    EXPECT_NE(result.out.rfind("{\"event\":\"stateChanged\",\"state\":16,"), std::string::npos)
        << "the run ends Stopped";

    // An offline render holds exactly both decodes in order, each sample once, with nothing
    // before, between or after them.
    std::vector<int16_t> expected = ffmpegDecode(a);
    const std::vector<int16_t> second = ffmpegDecode(b);
    expected.insert(expected.end(), second.begin(), second.end());
    const std::vector<int16_t> rendered = testing::readWavSamples(path("out.wav"));
    ASSERT_EQ(rendered.size(), expected.size());
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), rendered.begin());
    EXPECT_EQ(mismatch.first, expected.end())
        << "first difference at sample " << (mismatch.first - expected.begin());
}

TEST_F(PlayTool, SeekLandsWhereAsked) {
    const std::string a = tone("a.wav", 440, 3.0);
    // Paced like a device: the seek is asked for when the item starts, long before the output has
    // played the second of audio it first buffers (an offline render could pass the seek point).
    const auto result = play({"--output", "wav:" + path("out.wav"), "--seek", "1", a});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const testing::Pcm reference = ffmpegDecode(a);
    ASSERT_GT(testing::frameCount(reference), 44100u) << "the fixture is longer than the seek";
    const testing::Pcm rendered = testing::readWavSamples(path("out.wav"));
    // The paced output plays silence while the player buffers (before the first item and after
    // the seek); the first sound is the reference from one second on, to its end, with no gap:
    // the seek landed sample-exactly.
    const size_t first = testing::firstSound(rendered);
    const size_t tail = testing::frameCount(reference) - 44100;
    ASSERT_LE(first + tail, testing::frameCount(rendered));
    EXPECT_EQ(testing::matchingFrames(rendered, first, reference, 44100, testing::equalSample), tail);
    EXPECT_EQ(testing::firstSound(rendered, first + tail), testing::frameCount(rendered))
        << "sound after the item's end";
}

TEST_F(PlayTool, PlayerErrorsAndGivingUpHaveTheirExitStatus) {
    const auto missing = play({"--output", "null", "--events", "jsonl", path("missing.wav")});
    EXPECT_EQ(missing.exitStatus, 4) << missing.out << missing.err;
    EXPECT_NE(missing.out.find("{\"event\":\"unexpectedError\",\"code\":5}"), std::string::npos)
        << missing.out;

    // Nothing answers on this port: nothing ever plays, paced or offline (which waits for audio
    // that never comes), and the give-up line names the cause of the retries.
    for (const bool fast : {false, true}) {
        std::vector<std::string> args = {"--output", "null", "--give-up-after", "1",
                                         "http://127.0.0.1:9/none.mp3"};
        if (fast)
            args.insert(args.begin(), "--fast");
        const auto nothing = play(args);
        EXPECT_EQ(nothing.exitStatus, 3) << nothing.err;
        EXPECT_NE(
            nothing.err.find("http://127.0.0.1:9/none.mp3: connection refused; no audio played for 1 s"),
            std::string::npos)
            << nothing.err;
    }

    // The event lines are JSON however odd the identifier: a quote, a tab and a byte that is not
    // UTF-8 (written as a replacement character). Such a URL cannot be requested at all.
    const std::string odd = "http://127.0.0.1:9/n\"o\tne\xff.mp3";
    const auto malformed = play({"--output", "null", "--events", "jsonl", odd});
    EXPECT_EQ(malformed.exitStatus, 4) << malformed.err;
    EXPECT_NE(malformed.err.find(": malformed URL"), std::string::npos) << malformed.err;
    std::istringstream lines(malformed.out);
    bool sawStart = false;
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        if (event.value("event", "") == "didStartPlayingQueueItemId") {
            sawStart = true;
            EXPECT_EQ(event.value("id", ""), "http://127.0.0.1:9/n\"o\tne\xef\xbf\xbd.mp3");
        }
    }
    EXPECT_TRUE(sawStart) << malformed.out;
}

// Each kind of bad item is told with the item as given and its cause in words, and the queue goes
// on: the good item after it plays whole (the offline render is exactly its decode), and the run
// exits 4 because an item failed. An HTTP failure that no retry mends takes well under a second.
TEST_F(PlayTool, ABadItemIsToldWithItsCauseAndTheQueueGoesOn) {
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/loop.mp3", test::Resource::redirect("/loop.mp3"));
    server.add("/local.mp3", test::Resource::redirect("file:///etc/passwd"));
    server.add("/page.html",
               test::Resource::file("<!DOCTYPE html><html><body>Listen!</body></html>", "text/html"));
    const std::string good = tone("good.wav", 550, 1.0);
    const std::vector<int16_t> expected = ffmpegDecode(good);
    fs::create_directories(path("folder.mp3"));
    const std::pair<std::string, std::string> cases[] = {
        {"missing.mp3", "no such file"},
        {"http//127.0.0.1/song.mp3", "no such file"},
        {"htp://127.0.0.1/song.mp3", "unsupported URL scheme \"htp\""},
        {"/etc/passwd", "not an audio file"},
        {path("folder.mp3"), "a directory, not a regular file"},
        {server.url("/missing.mp3"), "HTTP 404 Not Found"},
        {server.url("/page.html"), "not an audio stream (text/html)"},
        {"http://no-such-host.invalid/song.mp3", "host not found"},
        {server.url("/loop.mp3"), "redirect loop"},
        {server.url("/local.mp3"), "redirect to an unsupported URL scheme \"file\""},
    };
    for (const auto& [item, cause] : cases) {
        SCOPED_TRACE(item);
        const auto started = std::chrono::steady_clock::now();
        const auto result = play({"--output", "wav:" + path("out.wav"), "--fast", item, good});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(result.exitStatus, 4) << result.err;
        EXPECT_NE(result.err.find("ondabar-play: " + item + ": " + cause + "\n"), std::string::npos)
            << result.err;
        EXPECT_EQ(testing::readWavSamples(path("out.wav")), expected) << "the good item, whole";
    }
}

TEST_F(PlayTool, AMissingUrlEndsTheRunWithinTwoSecondsNamingTheStatus) {
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    const std::string url = server.url("/missing.mp3");
    const auto started = std::chrono::steady_clock::now();
    const auto result = play({"--output", "null", url});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_EQ(result.err, "ondabar-play: " + url + ": HTTP 404 Not Found\n");
    EXPECT_EQ(server.requestsFor("/missing.mp3").size(), 1u) << "not retried";
}

TEST_F(PlayTool, RunDemoCliPlaysFromTheStationWithoutDisplayOrSoundServer) {
    const std::string script = std::string(ONDABAR_SOURCE_DIR) + "/scripts/run-demo";
    const auto result = runProcess({script, "--cli"},
                                   {{"ONDABAR_SKIP_BOOTSTRAP", "1"},
                                    {"ONDABAR_BUILD_DIR", ONDABAR_BUILD_DIR},
                                    {"ONDABAR_DEMO_SONGS", "2"},
                                    {"ONDABAR_AUDIO_OUTPUT", "null,fast"},
                                    {"XDG_CACHE_HOME", path("cache")},
                                    {"DISPLAY", ""}},
                                   std::chrono::seconds(240));
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("playing channel 1"), std::string::npos) << result.out;
}

// The demo as a person sees it without a display: the radio client's menu in a terminal (tmux),
// "p" plays the station's song and the menu's first entry turns into "Pause", "q" quits.
TEST_F(PlayTool, RunDemoShowsTheClientMenuInATerminalAndPlays) {
    if (runProcess({"tmux", "-V"}).exitStatus != 0)
        GTEST_SKIP() << "tmux is not installed";
    const std::string socket = "ondabar-test-" + std::to_string(getpid());
    const std::string script = std::string(ONDABAR_SOURCE_DIR) + "/scripts/run-demo";
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS ONDABAR_SKIP_BOOTSTRAP=1 "
        "ONDABAR_BUILD_DIR=" +
        ONDABAR_BUILD_DIR + " ONDABAR_AUDIO_OUTPUT=null XDG_CONFIG_HOME=" + path("config") +
        " XDG_CACHE_HOME=" + path("cache") + " " + script;
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket});
        return runProcess(args, {}, std::chrono::seconds(10));
    };
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "30", command}).exitStatus, 0);
    auto screen = [&] { return tmux({"capture-pane", "-p"}).out; };
    auto waitForScreen = [&](const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            if (screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    const bool menuShown = waitForScreen("Press a key");
    EXPECT_TRUE(menuShown) << screen();
    EXPECT_NE(screen().find("Play"), std::string::npos);
    // The first launch saves the channel list and the next song; then "p" plays it.
    const auto songSaved = [&] {
        std::ifstream in(path("config") + "/ondabar/preferences.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("\"playUrl\"") != std::string::npos;
    };
    for (int i = 0; i < 600 && !songSaved(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(songSaved()) << screen();
    tmux({"send-keys", "p"});
    EXPECT_TRUE(waitForScreen("Pause")) << screen();
    tmux({"send-keys", "q"});
    for (int i = 0; i < 300 && tmux({"has-session"}).exitStatus == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(tmux({"has-session"}).exitStatus, 0) << "q ends the client";
    tmux({"kill-server"});
}

// The command-line demo as a person runs it in a terminal (tmux): the player has the terminal, so
// n skips to the next song of the station and q ends the demo (exit 0).
TEST_F(PlayTool, RunDemoCliGivesThePlayerTheTerminal) {
    if (runProcess({"tmux", "-V"}).exitStatus != 0)
        GTEST_SKIP() << "tmux is not installed";
    const std::string socket = "ondabar-test-cli-" + std::to_string(getpid());
    const std::string script = std::string(ONDABAR_SOURCE_DIR) + "/scripts/run-demo";
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY ONDABAR_SKIP_BOOTSTRAP=1 ONDABAR_BUILD_DIR=" +
        std::string(ONDABAR_BUILD_DIR) + " ONDABAR_AUDIO_OUTPUT=null XDG_CACHE_HOME=" + path("cache") + " " +
        script + " --cli; echo \"exit $?\" > " + path("status");
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket});
        return runProcess(args, {}, std::chrono::seconds(10));
    };
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "30", command}).exitStatus, 0);
    const auto screen = [&] { return tmux({"capture-pane", "-p"}).out; };
    const auto songs = [&] {
        const std::string text = screen();
        size_t count = 0;
        for (size_t at = text.find("run-demo: "); at != std::string::npos;
             at = text.find("run-demo: ", at + 1))
            count += text.compare(at, 20, "run-demo: station at") != 0 ? 1 : 0;
        return count;
    };
    const auto waitFor = [&](const std::function<bool()>& done, int seconds) {
        for (int i = 0; i < seconds * 10 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done();
    };
    // The demo library is made on the first run; then the first song plays.
    EXPECT_TRUE(waitFor([&] { return screen().find("Playing   00:0") != std::string::npos; }, 240))
        << screen();
    EXPECT_EQ(songs(), 1u) << screen();
    tmux({"send-keys", "n"});
    EXPECT_TRUE(waitFor([&] { return songs() == 2; }, 30)) << screen();
    tmux({"send-keys", "q"});
    EXPECT_TRUE(waitFor([&] { return fs::exists(path("status")); }, 30)) << screen();
    std::ifstream in(path("status"));
    std::string status;
    std::getline(in, status);
    EXPECT_EQ(status, "exit 0");
    tmux({"kill-server"});
}

// libcurl (and libcrypto, which it brings) is no part of the player's start: a run of files never
// maps it, a run with an HTTP URL does. Read from /proc/PID/maps once half a second is rendered.
TEST_F(PlayTool, OnlyARunWithAnHttpUrlMapsLibcurlAndLibcrypto) {
    const std::string song = tone("song.wav", 440, 4.0);
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    const std::vector<uint8_t> bytes = testing::readFileBytes(song);
    server.add("/song.wav", test::Resource::file(std::string(bytes.begin(), bytes.end()), "audio/wav"));
    ::setenv("XDG_CACHE_HOME", path("cache").c_str(), 1);
    for (const auto& [url, isHttp] : {std::pair{song, false}, std::pair{server.url("/song.wav"), true}}) {
        const std::string out = path(isHttp ? "http.wav" : "file.wav");
        pid_t pid = testing::spawnWithLog({ONDABAR_PLAY_PATH, "--output", "wav:" + out, url}, path("log"));
        ASSERT_GT(pid, 0);
        constexpr uintmax_t kHalfSecondBytes = 44 + 44100 * 4 / 2;
        const auto rendered = [&] {
            std::error_code ec;
            const uintmax_t size = fs::file_size(out, ec);
            return ec ? 0 : size;
        };
        for (int i = 0; i < 6000 && rendered() < kHalfSecondBytes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string maps = testing::processMaps(pid);
        testing::endProcess(pid);
        ASSERT_GE(rendered(), kHalfSecondBytes) << url << " did not play";
        EXPECT_EQ(maps.find("/libcurl.so") != std::string::npos, isHttp) << url;
        EXPECT_EQ(maps.find("/libcrypto.so") != std::string::npos, isHttp) << url;
        EXPECT_NE(maps.find("/libpulse.so"), std::string::npos) << "the maps were read";
    }
}

} // namespace
} // namespace ondabar
