// The whole path through a real sound server: a PulseAudio daemon with a null sink (scripts/test
// starts one and exports PULSE_SERVER). Each test loads a null sink of its own, so other tests
// playing at the same time do not mix into what it records from that sink's monitor.

#include "GraphDriver.h"

#include "platform/Log.h"
#include "platform/output/OutputDevices.h"
#include "platform/output/PulseOutput.h"
#include "tests/common/LogCapture.h"
#include "tests/common/ParecCapture.h"
#include "tests/common/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar::audio::testing {
namespace {

using namespace std::chrono_literals;
using ondabar::testing::LogCapture;

template <typename F> bool eventually(F condition, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Records raw s16le stereo from a monitor source with parec, on a reader thread.
class Recorder {
public:
    explicit Recorder(const std::string& source)
        : capture_(source, 20, [this](const int16_t* samples, size_t count) {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), samples, samples + count);
        }) {}
    void stop() { capture_.stop(); }
    bool started() const { return capture_.started(); }
    size_t frames() {
        std::lock_guard lock(mutex_);
        return samples_.size() / 2;
    }
    std::vector<int16_t> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    std::mutex mutex_;
    std::vector<int16_t> samples_; // guarded by mutex_
    // Last: stopped (its reader joined) before the samples it writes into go.
    ondabar::testing::ParecCapture capture_;
};

class PulseOutputPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP()
                << "PULSE_SERVER is not set: no sound server to test against (scripts/test starts one)";
        if (run("pactl info >/dev/null 2>&1 && echo ok") != "ok\n")
            GTEST_SKIP() << "the sound server at PULSE_SERVER does not answer";
        sinkName_ = "ondabar_output_test_" + std::to_string(::getpid());
        const std::string index = run("pactl load-module module-null-sink sink_name=" + sinkName_ +
                                      " rate=44100 channels=2 format=s16le 2>/dev/null");
        moduleIndex_ = std::atoi(index.c_str());
        ASSERT_GT(moduleIndex_, 0) << "cannot load a null sink";
        // Streams without a device go to PULSE_SINK.
        setenv("PULSE_SINK", sinkName_.c_str(), 1);
    }
    void TearDown() override {
        driver_.reset();
        unsetenv("PULSE_SINK");
        if (moduleIndex_ > 0)
            run("pactl unload-module " + std::to_string(moduleIndex_));
    }

    GraphDriver& makeDriver(DriverOptions options = {}, GraphDriver::Fill fill = {}) {
        if (!fill)
            fill = [this](int16_t* s, uint32_t n) { fillSine(s, n, 1000.0, 0.25, &frame_); };
        driver_ = std::make_unique<GraphDriver>(
            options, [] { return std::make_shared<PulseOutput>("ondabar-test"); }, std::move(fill));
        driver_->createAudioGraph();
        return *driver_;
    }
    // What the server holds for our stream, from `pactl list sink-inputs`; -1 while unknown.
    long bufferLatencyUs() {
        const std::string block = ourSinkInput();
        const size_t at = block.find("Buffer Latency: ");
        return at == std::string::npos ? -1 : std::atol(block.c_str() + at + 16);
    }
    PulseOutput& pulse() { return static_cast<PulseOutput&>(*driver_->audioGraph->outputDevice()); }
    // The sink-input block of `pactl list sink-inputs` for our stream.
    std::string ourSinkInput() {
        const std::string all = run("pactl list sink-inputs");
        const std::string header = "Sink Input #" + std::to_string(pulse().streamIndex()) + "\n";
        const size_t at = all.find(header);
        if (at == std::string::npos)
            return {};
        const size_t end = all.find("Sink Input #", at + header.size());
        return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    std::string sinkName_;
    int moduleIndex_ = 0;
    uint64_t frame_ = 0;
    std::unique_ptr<GraphDriver> driver_;
};

TEST_F(PulseOutputPath, AToneReachesTheSinkWithItsFrequencyAndLevel) {
    Recorder recorder(sinkName_ + ".monitor");
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(eventually([&] { return recorder.frames() > 0; })) << "the monitor delivers no data";

    GraphDriver& driver = makeDriver();
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    ASSERT_TRUE(driver.startAudioGraph());
    ASSERT_TRUE(eventually([&] { return driver.framesRequested.load() > 66150; })); // 1.5 s
    driver.stopAudioGraph();
    // The first frame of the tone in a recording (its frame count when there is none yet).
    const auto toneStart = [](const std::vector<int16_t>& samples) {
        size_t first = 0;
        while (first < samples.size() / 2 && std::abs(samples[2 * first]) < 2000)
            ++first;
        return first;
    };
    // What the server holds plays out and reaches the recording.
    std::vector<int16_t> recorded;
    EXPECT_TRUE(eventually([&] {
        recorded = recorder.samples();
        return toneStart(recorded) + 44100 < recorded.size() / 2;
    })) << "the tone did not arrive";
    recorder.stop();
    recorded = recorder.samples();
    const size_t first = toneStart(recorded);
    ASSERT_LT(first + 44100, recorded.size() / 2) << "the tone did not arrive";
    const size_t from = first + 4410; // skip the onset
    const double expectedDb = 20 * std::log10(0.25 / std::sqrt(2.0));
    EXPECT_NEAR(frequencyHz(recorded, from, 22050, 44100), 1000.0, 1.0);
    EXPECT_NEAR(rmsDb(recorded, from, 22050, 0), expectedDb, 0.5);
    EXPECT_NEAR(rmsDb(recorded, from, 22050, 1), expectedDb, 0.5);
}

TEST_F(PulseOutputPath, TheStreamAndItsVolumeShowInTheDesktopMixer) {
    GraphDriver& driver = makeDriver();
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    ASSERT_TRUE(driver.startAudioGraph());
    driver.setVolume(0.5f);
    std::string block;
    EXPECT_TRUE(eventually([&] {
        block = ourSinkInput();
        return block.find("/ -6.02 dB") != std::string::npos;
    })) << block;
    EXPECT_NE(block.find("media.role = \"music\""), std::string::npos) << block;
    EXPECT_NE(block.find("application.name = \"ondabar-test\""), std::string::npos) << block;
    // Once sound flows, what the server holds for us grows to the steady target and stays near
    // it, so writes are few and large and a pause or stop is heard within about 0.2 s.
    long bufferUs = -1;
    EXPECT_TRUE(eventually([&] { return (bufferUs = bufferLatencyUs()) > 50000; })) << bufferUs;
    EXPECT_LT(bufferUs, 250000);

    // A stop ends the render calls at once (at most the write in progress finishes).
    driver.stopAudioGraph();
    const uint64_t calls = driver.callbackCount.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(driver.callbackCount.load(), calls + 1);
    // And the stream corks once what it held has played.
    EXPECT_TRUE(eventually([&] { return ourSinkInput().find("Corked: yes") != std::string::npos; }));
}

// Sound whose every frame is known: frame k is (1 + k % 30000, its negation), never zero.
void writeKnownFrames(int16_t* samples, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        samples[2 * i] = static_cast<int16_t>(1 + (first + i) % 30000);
        samples[2 * i + 1] = static_cast<int16_t>(-samples[2 * i]);
    }
}

// Known frames `first` to `first + count` followed through a recording from `at` on. Silence
// between two of them is passed over and counted: a machine too loaded to run the output's thread
// in time makes the server play silence (an underrun), which delays the sound but loses none of
// it. What this judges is the sound itself: each frame once, in order, unchanged.
struct KnownFrames {
    size_t mismatches = 0;     // frames lost, repeated or changed
    size_t silenceBetween = 0; // frames of silence among them
    size_t end = 0;            // the recording's frame after the last of them
};

KnownFrames followKnownFrames(const std::vector<int16_t>& recorded, size_t at, uint32_t first,
                              uint32_t count) {
    const size_t total = recorded.size() / 2;
    KnownFrames result;
    for (uint32_t k = 0; k < count; ++k, ++at) {
        if (k > 0) {
            while (at < total && recorded[2 * at] == 0 && recorded[2 * at + 1] == 0) {
                ++at;
                ++result.silenceBetween;
            }
        }
        const auto expected = static_cast<int16_t>(1 + (first + k) % 30000);
        if (at >= total || recorded[2 * at] != expected || recorded[2 * at + 1] != -expected)
            ++result.mismatches;
    }
    result.end = std::min(at, total);
    return result;
}

// The first frame of sound in a recording from `at` on (its frame count when there is none).
size_t nextSound(const std::vector<int16_t>& recorded, size_t at) {
    while (at < recorded.size() / 2 && recorded[2 * at] == 0)
        ++at;
    return at;
}

// While the render source has no audio yet it hands out silence (and says so: no audio frames);
// the first block with audio is written over what the server queued of that silence, not after
// it, and nothing of the sound is lost, repeated or changed. The stream keeps a short target until
// then and grows once sound flows. After a stop the same stream is corked and the next start
// behaves the same.
TEST_F(PulseOutputPath, TheFirstSoundOfEachStartReplacesTheQueuedSilenceAndArrivesExactly) {
    Recorder recorder(sinkName_ + ".monitor");
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(eventually([&] { return recorder.frames() > 0; })) << "the monitor delivers no data";

    std::atomic<bool> sounding{false};
    std::atomic<uint32_t> soundFrames{0};
    GraphDriver& driver = makeDriver();
    driver.audioSource = [&](int16_t* s, uint32_t n, bool) -> uint32_t {
        if (!sounding.load()) {
            std::memset(s, 0, static_cast<size_t>(n) * 4);
            return 0;
        }
        writeKnownFrames(s, soundFrames.fetch_add(n), n);
        return n;
    };
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    uint32_t stream = UINT32_MAX;
    std::vector<uint32_t> framesPerRound;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        soundFrames.store(0);
        sounding.store(false);
        const uint64_t before = driver.framesRequested.load();
        ASSERT_TRUE(driver.startAudioGraph());
        ASSERT_TRUE(eventually([&] { return driver.framesRequested.load() > before + 8820; }))
            << "no silence was asked for";
        if (round == 0)
            stream = pulse().streamIndex();
        EXPECT_EQ(pulse().streamIndex(), stream) << "one stream for the device's life";
        long queuedUs = bufferLatencyUs();
        EXPECT_GE(queuedUs, 0);
        EXPECT_LT(queuedUs, 50000) << "a start keeps a short target until sound flows";
        sounding.store(true);
        // Round 0 waits for the server's next request; round 1 says at once that audio has come,
        // as the decoder does, so its first block is written over the full buffer of silence.
        if (round == 1)
            pulse().renderSourceMayHaveAudio();
        ASSERT_TRUE(eventually([&] { return soundFrames.load() > 22050; }));
        EXPECT_TRUE(eventually([&] { return (queuedUs = bufferLatencyUs()) > 50000; }))
            << "the stream never grew to its steady target: " << queuedUs;
        driver.stopAudioGraph();
        ASSERT_TRUE(eventually([&] { return ourSinkInput().find("Corked: yes") != std::string::npos; }));
        framesPerRound.push_back(soundFrames.load());
    }
    recorder.stop();

    // Each round's sound is the frames handed out, from the first on: each once, in order, unchanged.
    const std::vector<int16_t> recorded = recorder.samples();
    const size_t total = recorded.size() / 2;
    size_t at = 0;
    for (size_t round = 0; round < framesPerRound.size(); ++round) {
        SCOPED_TRACE(round);
        at = nextSound(recorded, at);
        ASSERT_LE(at + framesPerRound[round], total) << "the sound did not all arrive";
        const KnownFrames sound = followKnownFrames(recorded, at, 0, framesPerRound[round]);
        EXPECT_EQ(sound.mismatches, 0u) << sound.silenceBetween << " frames of silence among the sound";
        at = sound.end;
        EXPECT_TRUE(at == total || recorded[2 * at] == 0) << "more sound than was handed out";
    }
}

// Underruns: the render source runs out inside a block (its leading frames audio, the rest
// silence it made) and then hands out silence for a second; the sound that follows is not queued
// behind the silence written meanwhile but written over it, from where the server plays. Measured
// on the sink's own clock: the silence recorded between two runs of sound is shorter than the
// silence written between them by what the server held of it when the sound came back (at least
// one write's worth; before, the two were equal). The first resumption comes with a request of
// the server's, the second with the decoder's wake-up. Nothing of the sound is lost or repeated.
TEST_F(PulseOutputPath, AfterAnUnderrunTheNextSoundReplacesTheQueuedSilence) {
    Recorder recorder(sinkName_ + ".monitor");
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(eventually([&] { return recorder.frames() > 0; })) << "the monitor delivers no data";

    // Three runs of known frames, each ending inside a block, with silence between them: the
    // source itself resumes after a second of silence, the test resumes it the second time.
    constexpr uint32_t kRun = 22050 + 123;
    constexpr uint32_t kSecondOfSilence = 44100;
    std::atomic<uint32_t> available{kRun};
    std::atomic<uint32_t> handedOut{0};
    // The silence written after run k (blocks asked as an offline device asks are dropped when
    // they hold no audio: their silence is not written).
    std::atomic<uint64_t> silenceWritten[4] = {};
    GraphDriver& driver = makeDriver();
    driver.audioSource = [&](int16_t* s, uint32_t n, bool offline) -> uint32_t {
        const uint32_t from = handedOut.load();
        if (from == kRun && silenceWritten[1].load() >= kSecondOfSilence)
            available.store(2 * kRun);
        const uint32_t audio = std::min(n, available.load() - from);
        writeKnownFrames(s, from, audio);
        std::memset(s + 2 * static_cast<size_t>(audio), 0, static_cast<size_t>(n - audio) * 4);
        handedOut.store(from + audio);
        if (!offline && audio < n)
            silenceWritten[(from + audio) / kRun].fetch_add(n - audio);
        return audio;
    };
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    ASSERT_TRUE(driver.startAudioGraph());
    pulse().renderSourceMayHaveAudio();

    std::vector<int16_t> recorded;
    ASSERT_TRUE(eventually([&] { return handedOut.load() == 2 * kRun; }, 30s))
        << "the source did not resume by itself";
    std::this_thread::sleep_for(1s); // a second of silence, more or less: its length is counted
    available.store(3 * kRun);
    pulse().renderSourceMayHaveAudio();
    ASSERT_TRUE(eventually(
        [&] {
            recorded = recorder.samples();
            size_t at = 0;
            for (uint32_t run = 0; run < 3; ++run)
                at = followKnownFrames(recorded, nextSound(recorded, at), run * kRun, kRun).end;
            return at + 4410 < recorded.size() / 2;
        },
        30s))
        << "the sound did not all arrive";
    driver.stopAudioGraph();
    recorder.stop();
    recorded = recorder.samples();

    size_t at = nextSound(recorded, 0);
    for (uint32_t run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const KnownFrames sound = followKnownFrames(recorded, at, run * kRun, kRun);
        EXPECT_EQ(sound.mismatches, 0u) << sound.silenceBetween << " frames of silence among the sound";
        at = sound.end;
        if (run == 2)
            break;
        const size_t next = nextSound(recorded, at);
        const auto silenceRecorded = static_cast<int64_t>(next - at);
        const auto written = static_cast<int64_t>(silenceWritten[run + 1].load());
        EXPECT_GT(silenceRecorded, 4410) << "no silence between the runs";
        // The server asks for more when it holds 100 ms (a target of 150 ms, writes of 50 ms):
        // 65 to 85 ms were replaced in runs on a loaded machine, none before.
        EXPECT_GE(written - silenceRecorded, 882)
            << "the sound was queued behind the silence: " << written << " frames of silence written, "
            << silenceRecorded << " recorded";
        at = next;
    }
    EXPECT_EQ(nextSound(recorded, at), recorded.size() / 2) << "more sound than was handed out";
}

// A private daemon of our own (for the server-restart case, which must not disturb other tests):
// the same setup as scripts/lib/pulse.sh, in a temporary folder.
class PrivateDaemon {
public:
    PrivateDaemon() {
        if (dir_.empty())
            return;
        run("mkdir -m 700 " + dir_ + "/runtime && mkdir " + dir_ + "/state " + dir_ + "/config");
    }
    ~PrivateDaemon() { stop(); }
    std::string server() const { return "unix:" + dir_ + "/runtime/native"; }
    bool start() {
        const std::string env = "PULSE_RUNTIME_PATH=" + dir_ + "/runtime PULSE_STATE_PATH=" + dir_ +
                                "/state XDG_CONFIG_HOME=" + dir_ + "/config ";
        run(env +
            "pulseaudio -n --daemonize=yes --use-pid-file=yes --exit-idle-time=-1 --disallow-exit=yes " +
            "--log-target=file:" + dir_ + "/pulseaudio.log " +
            "-L 'module-null-sink sink_name=nullsink rate=44100 channels=2 format=s16le' " +
            "-L 'module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/runtime/native' " +
            "</dev/null >/dev/null 2>&1");
        return eventually(
            [&] { return run("pactl -s " + server() + " info >/dev/null 2>&1 && echo ok") == "ok\n"; }, 10s);
    }
    void stop() {
        const std::string pid = run("cat " + dir_ + "/runtime/pid 2>/dev/null");
        if (std::atoi(pid.c_str()) <= 0)
            return;
        const pid_t p = std::atoi(pid.c_str());
        ::kill(p, SIGTERM);
        eventually([&] { return ::kill(p, 0) != 0; }, 10s);
        run("rm -f " + dir_ + "/runtime/pid");
    }

private:
    ondabar::testing::TempFolder folder_{"ondabar-output-pulse"};
    const std::string dir_ = folder_.path().string();
};

enum class Loss { StreamKilled, ServerRestarted };

class PulseOutputLoss : public PulseOutputPath, public ::testing::WithParamInterface<Loss> {
protected:
    void TearDown() override {
        driver_.reset();
        if (!savedServer_.empty())
            setenv("PULSE_SERVER", savedServer_.c_str(), 1);
        PulseOutputPath::TearDown();
    }
    std::string savedServer_;
};

TEST_P(PulseOutputLoss, ALostStreamOrConnectionIsReestablishedAndPlaybackGoesOn) {
    std::unique_ptr<PrivateDaemon> daemon;
    if (GetParam() == Loss::ServerRestarted) {
        daemon = std::make_unique<PrivateDaemon>();
        if (!daemon->start())
            GTEST_SKIP() << "cannot start a private sound server";
        savedServer_ = std::getenv("PULSE_SERVER");
        setenv("PULSE_SERVER", daemon->server().c_str(), 1);
        setenv("PULSE_SINK", "nullsink", 1);
    }
    GraphDriver& driver = makeDriver();
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    ASSERT_TRUE(driver.startAudioGraph());
    ASSERT_TRUE(eventually([&] { return driver.framesRequested.load() > 8820; }));
    const uint32_t stream = pulse().streamIndex();
    ASSERT_NE(ourSinkInput(), "");

    if (GetParam() == Loss::StreamKilled) {
        // The server ends our stream (as a user's mixer can): through its command-line interface,
        // whose socket lies in the runtime folder beside the native one.
        std::string runtime = std::getenv("PULSE_SERVER");
        runtime = runtime.substr(runtime.find(':') + 1);
        runtime = runtime.substr(0, runtime.rfind('/'));
        const int cli = std::atoi(run("pactl load-module module-cli-protocol-unix").c_str());
        if (cli <= 0)
            GTEST_SKIP() << "the server's command-line interface is not available";
        const std::string out = run("PULSE_RUNTIME_PATH=" + runtime + " pacmd kill-sink-input " +
                                    std::to_string(stream) + " 2>&1");
        run("pactl unload-module " + std::to_string(cli));
        ASSERT_EQ(out, "") << "pacmd: " << out;
    } else {
        daemon->stop();
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(daemon->start());
    }
    ASSERT_TRUE(eventually([&] { return pulse().reconnectCount() >= 1; })) << "never reconnected";
    if (GetParam() == Loss::StreamKilled) {
        EXPECT_NE(pulse().streamIndex(), stream);
    }
    EXPECT_NE(ourSinkInput(), "");
    const uint64_t frames = driver.framesRequested.load();
    EXPECT_TRUE(eventually([&] { return driver.framesRequested.load() > frames + 22050; }))
        << "playback did not go on";
    driver_.reset(); // before the private daemon goes
}

INSTANTIATE_TEST_SUITE_P(Server, PulseOutputLoss,
                         ::testing::Values(Loss::StreamKilled, Loss::ServerRestarted), [](const auto& param) {
                             return std::string(param.param == Loss::StreamKilled ? "StreamKilled"
                                                                                  : "ServerRestarted");
                         });

// ---- Without a sound server ----

// Restores an environment variable when it goes out of scope.
class SavedEnv {
public:
    explicit SavedEnv(const char* name)
        : name_(name)
        , had_(std::getenv(name) != nullptr)
        , value_(had_ ? std::getenv(name) : "") {}
    ~SavedEnv() {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string value_;
};

// A unix socket that accepts connections into its backlog and never answers: a hung server.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentServer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The default device never makes its caller wait for the sound server: opening returns while the
// one connection attempt is still under way, and when it finds no server (nothing at the address,
// or a server that never answers) the device says so in one log line and renders through the null
// output from then on, including a start asked for before that. A malformed ONDABAR_AUDIO_OUTPUT
// is logged and ignored.
TEST(DefaultOutputDevice, WithoutASoundServerItFallsBackToTheNullOutputWithoutWaiting) {
    const SavedEnv server("PULSE_SERVER"), output("ONDABAR_AUDIO_OUTPUT");
    struct Case {
        const char* what;
        bool hung;             // a server listens and never answers
        const char* selection; // ONDABAR_AUDIO_OUTPUT, or none
    };
    const Case cases[] = {{"nothing at the address", false, nullptr},
                          {"a server that never answers", true, nullptr},
                          {"a malformed selection", false, "speakers"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.selection)
            setenv("ONDABAR_AUDIO_OUTPUT", c.selection, 1);
        else
            unsetenv("ONDABAR_AUDIO_OUTPUT");
        const std::string path = std::string(::testing::TempDir()) + "ondabar-no-server-" +
                                 std::to_string(::getpid()) + (c.hung ? "-hung" : "-none");
        ::unlink(path.c_str());
        std::optional<SilentServer> silent;
        if (c.hung) {
            silent.emplace(path);
            ASSERT_TRUE(silent->listening());
        }
        setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
        LogCapture log;
        const std::shared_ptr<OutputDevice> device = makeDefaultOutputDevice();
        ASSERT_TRUE(device);
        GraphDriver driver(
            {}, [device] { return device; }, [](int16_t* s, uint32_t n) { std::memset(s, 0, n * 4u); });
        driver.createAudioGraph();
        ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
        if (c.hung) {
            EXPECT_EQ(device->name(), "pulse") << "opening waited for the server's answer";
            EXPECT_TRUE(log.lines().empty());
        }
        ASSERT_TRUE(driver.startAudioGraph());
        EXPECT_TRUE(eventually([&] { return device->name() == "null"; }, 10s));
        EXPECT_TRUE(eventually([&] { return driver.framesRequested.load() > 4410; }))
            << "the null output does not render";
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.selection ? 2u : 1u);
        if (c.selection) {
            EXPECT_NE(lines[0].find("ignoring ONDABAR_AUDIO_OUTPUT=speakers"), std::string::npos) << lines[0];
        }
        EXPECT_NE(lines.back().find("no sound server"), std::string::npos) << lines.back();
        ::unlink(path.c_str());
    }
}

// The sound-server output chosen by name has no fallback: it says once that no server answers
// and keeps trying, and plays as soon as a server comes up.
TEST(PulseOutputDevice, WithoutAServerItKeepsTryingAndPlaysWhenOneComesUp) {
    const SavedEnv server("PULSE_SERVER"), sink("PULSE_SINK");
    PrivateDaemon daemon;
    setenv("PULSE_SERVER", daemon.server().c_str(), 1);
    setenv("PULSE_SINK", "nullsink", 1);
    LogCapture log;
    uint64_t frame = 0;
    auto driver = std::make_unique<GraphDriver>(
        DriverOptions{}, [] { return std::make_shared<PulseOutput>("ondabar-test"); },
        [&frame](int16_t* s, uint32_t n) { fillSine(s, n, 440.0, 0.25, &frame); });
    driver->createAudioGraph();
    ASSERT_EQ(driver->errorCount.load(), 0) << driver->lastError.load();
    ASSERT_TRUE(driver->startAudioGraph());
    auto& pulse = static_cast<PulseOutput&>(*driver->audioGraph->outputDevice());
    ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
    std::this_thread::sleep_for(1200ms); // a few more attempts
    EXPECT_EQ(pulse.connection(), PulseOutput::Connection::Connecting);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "one line, however often it tries";
    EXPECT_NE(lines[0].find("no sound server"), std::string::npos) << lines[0];

    if (!daemon.start())
        GTEST_SKIP() << "cannot start a private sound server";
    EXPECT_TRUE(eventually([&] { return pulse.connection() == PulseOutput::Connection::Ready; }));
    const uint64_t before = driver->framesRequested.load();
    EXPECT_TRUE(eventually([&] { return driver->framesRequested.load() > before + 22050; }))
        << "it did not play once the server was up";
    driver.reset(); // before the private daemon goes
}

} // namespace
} // namespace ondabar::audio::testing
