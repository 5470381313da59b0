// Nothing a source does holds the player: stop and dispose, ondabar-play on SIGINT or SIGTERM and
// the tray client's "Quit" end promptly while the source is a FIFO, a server that accepts and
// never answers, one that stalls in the middle of the body, and while a long file fills the
// buffer. The failure bound is generous (a loaded machine must not fail it); the measured times
// are printed as "[ measured ]" lines.

#include "tests/integration/IntegrationSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace ondabar::integration {
namespace {

using test::HttpFaultServer;
using test::RecordedRequest;
using test::Resource;

constexpr double kBoundSeconds = 10.0;
constexpr uint32_t kHoldMs = 120000;

void report(const std::string& what, double seconds) {
    std::printf("[ measured ] %s: %.3f s\n", what.c_str(), seconds);
    std::fflush(stdout);
}

// What a reader is given, how to tell that it has reached the point where it is stuck, and, for
// a FIFO, how to set free a reader that a regression left blocked in its open (so that the test
// fails instead of hanging).
struct Stuck {
    std::string url;
    std::function<bool()> reached;
    std::function<void()> release = [] {};
};

// A writer held open for a few seconds lets every open of the FIFO return meanwhile.
void releaseFifo(const std::string& path) {
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        std::thread([writer] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            ::close(writer);
        }).detach();
}

// The stuck sources: a FIFO, a server that accepts and never answers, one that stalls in the
// middle of the body, and a long file (30 s, so that the 10 s buffer fills and the decoder waits).
class StuckSources {
public:
    StuckSources() {
        EXPECT_TRUE(server_.start());
        std::string mp3;
        for (int i = 0; i < 20; ++i)
            mp3 += readFile(fixturePath("mp3-cbr-noxing.mp3"));
        stallAt_ = mp3.size() * 3 / 4;
        auto silent = Resource::file(mp3);
        silent.beforeHeader = test::HeaderFault{kHoldMs, test::FaultRepeat::kEveryRequest};
        server_.add("/silent.mp3", silent);
        auto stalled = Resource::file(mp3);
        stalled.stall = test::StallFault{stallAt_, kHoldMs, test::FaultRepeat::kEveryRequest};
        server_.add("/stalled.mp3", stalled);
        EXPECT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
        longFile_ = folder_.file("long.wav", wavBytes(30 * 44100));
    }

    std::string fifo() const { return folder_.path("fifo.mp3"); }
    const std::string& longFile() const { return longFile_; }
    const TempFolder& folder() const { return folder_; }

    // The server's `path` ("/silent.mp3" or "/stalled.mp3"); reached once a request made after
    // this call is held at the stuck point (before the header, or at the stall).
    Stuck served(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const size_t since = server_.requestsFor(path).size();
        const uint64_t at = path == "/stalled.mp3" ? stallAt_ : 0;
        return {server_.url(path), [this, path, since, at, timeout] {
                    return server_.waitUntil(
                        [&](const std::vector<RecordedRequest>& requests) {
                            size_t index = 0;
                            for (const auto& r : requests) {
                                if (r.target != path)
                                    continue;
                                if (index++ >= since && r.bodyBytesSent >= at &&
                                    r.end == test::ResponseEnd::kPending)
                                    return true;
                            }
                            return false;
                        },
                        timeout);
                }};
    }

private:
    TempFolder folder_;
    HttpFaultServer server_;
    uint64_t stallAt_ = 0;
    std::string longFile_;
};

TEST(StuckSource, StopAndDisposeEndPromptlyWhateverTheSourceDoes) {
    StuckSources sources;
    struct Case {
        const char* name;
        std::function<Stuck(PlayerHarness&)> make;
        bool pause = false;
    };
    const auto longFilePlaying = [&](PlayerHarness& h) {
        return Stuck{"file://" + sources.longFile(), [&h] { return h.events.waitFor("state 3 5"); }};
    };
    const Case cases[] = {
        {"a FIFO",
         [&](PlayerHarness& h) {
             return Stuck{"file://" + sources.fifo(), [&h] { return h.events.waitFor("error 5"); },
                          [&] { releaseFifo(sources.fifo()); }};
         }},
        {"a server that never answers", [&](PlayerHarness&) { return sources.served("/silent.mp3"); }},
        {"a server that stalls mid-body", [&](PlayerHarness&) { return sources.served("/stalled.mp3"); }},
        // Half a second of playing fills the rest of the buffer: the decoder then waits for space.
        {"a long file filling the buffer",
         [&](PlayerHarness& h) {
             Stuck stuck = longFilePlaying(h);
             return Stuck{stuck.url, [reached = stuck.reached] {
                              const bool playing = reached();
                              std::this_thread::sleep_for(std::chrono::milliseconds(500));
                              return playing;
                          }};
         }},
        {"a long file, paused", longFilePlaying, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHarness harness("null");
        const Stuck stuck = c.make(harness);
        harness.player().play(stuck.url);
        if (!stuck.reached()) {
            stuck.release();
            FAIL() << ::testing::PrintToString(harness.events.events());
        }
        if (c.pause) {
            harness.player().pause();
            ASSERT_TRUE(harness.events.waitFor("state 9 3"));
        }
        auto start = Clock::now();
        harness.player().stop();
        const double stopSeconds = secondsSince(start);
        start = Clock::now();
        harness.dispose();
        const double disposeSeconds = secondsSince(start);
        report(std::string("stop, reading ") + c.name, stopSeconds);
        report(std::string("dispose, reading ") + c.name, disposeSeconds);
        EXPECT_LT(stopSeconds, kBoundSeconds);
        EXPECT_LT(disposeSeconds, kBoundSeconds);
    }
}

TEST(StuckSource, DisposeEndsPromptlyWithoutAStopFirst) {
    StuckSources sources;
    for (const std::string path : {"/silent.mp3", "/stalled.mp3"}) {
        SCOPED_TRACE(path);
        PlayerHarness harness("null");
        const Stuck stuck = sources.served(path);
        harness.player().play(stuck.url);
        ASSERT_TRUE(stuck.reached());
        const auto start = Clock::now();
        harness.dispose();
        const double seconds = secondsSince(start);
        report("dispose without stop, reading " + path, seconds);
        EXPECT_LT(seconds, kBoundSeconds);
    }
}

#ifdef ONDABAR_PLAY_PATH

TEST(StuckSource, PlayToolEndsSoonAfterASignal) {
    StuckSources sources;
    ChildProcess* running = nullptr;
    struct Case {
        const char* name;
        std::function<Stuck()> make;
    };
    const Case cases[] = {
        {"a server that never answers", [&] { return sources.served("/silent.mp3"); }},
        {"a server that stalls mid-body", [&] { return sources.served("/stalled.mp3"); }},
        {"a long file",
         [&] {
             return Stuck{sources.longFile(),
                          [&] { return running->waitForOutput("\"state\":3", std::chrono::seconds(20)); }};
         }},
    };
    for (const auto& c : cases) {
        for (const int signalNumber : {SIGINT, SIGTERM}) {
            const std::string signalName = signalNumber == SIGINT ? "SIGINT" : "SIGTERM";
            SCOPED_TRACE(std::string(c.name) + ", " + signalName);
            const Stuck stuck = c.make();
            ChildProcess play({ONDABAR_PLAY_PATH, "--output", "null", "--events", "jsonl", stuck.url});
            running = &play;
            ASSERT_TRUE(play.started());
            ASSERT_TRUE(stuck.reached()) << play.output() << play.errors();
            const auto start = Clock::now();
            play.signal(signalNumber);
            const auto status = play.waitForExit(std::chrono::seconds(static_cast<int>(kBoundSeconds)));
            const double seconds = secondsSince(start);
            ASSERT_TRUE(status.has_value()) << "still running " << kBoundSeconds << " s after the signal";
            report("ondabar-play after " + signalName + ", reading " + c.name, seconds);
            EXPECT_LT(*status, 128) << "ended by the signal instead of by itself";
        }
    }
}

// A FIFO, a device and a directory are refused at once: ondabar-play exits 4 by itself.
TEST(StuckSource, PlayToolRefusesWhatCannotBeReadWithoutBlocking) {
    StuckSources sources;
    for (const std::string& path : {sources.fifo(), std::string("/dev/zero"), sources.folder().path("")}) {
        SCOPED_TRACE(path);
        const auto start = Clock::now();
        ChildProcess play({ONDABAR_PLAY_PATH, "--output", "null", "--events", "jsonl", path});
        const auto status = play.waitForExit(std::chrono::seconds(static_cast<int>(kBoundSeconds)));
        report("ondabar-play refusing " + path, secondsSince(start));
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 4) << play.output() << play.errors();
        EXPECT_NE(play.output().find("{\"event\":\"unexpectedError\",\"code\":5}"), std::string::npos)
            << play.output();
    }
}

#endif

#ifdef ONDABAR_APP_PATH

// The tray client in its terminal menu: "p" plays the service's song, which is stuck; "q" (the
// Quit entry) or SIGTERM must still end the client.
TEST(StuckSource, TrayClientQuitsSoonWhileItsSongIsStuck) {
    StuckSources sources;
    const auto songAnswer = [](const std::string& url) {
        return R"({"r":0,"song":[{"url":")" + url + R"(","picture":"","artist":"Stuck","title":"Song"}]})";
    };
    struct Case {
        const char* name;
        std::string path;
        bool bySignal;
    };
    const Case cases[] = {{"a server that never answers, Quit", "/silent.mp3", false},
                          {"a server that never answers, SIGTERM", "/silent.mp3", true},
                          {"a server that stalls mid-body, Quit", "/stalled.mp3", false},
                          {"a server that stalls mid-body, SIGTERM", "/stalled.mp3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFaultServer service;
        ASSERT_TRUE(service.start());
        service.add("/j/app/radio/channels",
                    Resource::file(R"({"channels":[{"channel_id":"1","name":"One"}]})", "application/json"));
        service.add("/j/app/radio/people",
                    Resource::file(songAnswer(sources.served(c.path).url), "application/json"));
        TempFolder home;
        ChildProcess app({ONDABAR_APP_PATH, "--tui", "--service-url", service.baseUrl()},
                         {{"XDG_CONFIG_HOME", home.path("config")},
                          {"XDG_CACHE_HOME", home.path("cache")},
                          {"ONDABAR_AUDIO_OUTPUT", "null"},
                          {"QT_QPA_PLATFORM", "offscreen"},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
        ASSERT_TRUE(app.started());
        // "p" plays the saved song once the service's answer has been saved.
        ASSERT_TRUE(service.waitForRequestCount(2, std::chrono::seconds(20)));
        const Stuck song = sources.served(c.path, std::chrono::seconds(1));
        bool stuck = false;
        for (int i = 0; i < 20 && !stuck; ++i) {
            app.writeInput("p");
            stuck = song.reached();
        }
        ASSERT_TRUE(stuck) << app.output() << app.errors();
        const auto start = Clock::now();
        if (c.bySignal)
            app.signal(SIGTERM);
        else
            app.writeInput("q");
        const auto status = app.waitForExit(std::chrono::seconds(static_cast<int>(kBoundSeconds)));
        const double seconds = secondsSince(start);
        ASSERT_TRUE(status.has_value()) << "still running " << kBoundSeconds << " s after quitting";
        report(std::string("tray client, ") + c.name, seconds);
        EXPECT_EQ(*status, 0) << app.errors();
    }
}

#endif

} // namespace
} // namespace ondabar::integration
