// The auto-recovering source: its retry, watchdog and reachability logic against a scripted
// inner source and a scripted network, and whole streams through the fault server's faults.
#include "datasources/RPLAutoRecoveringHTTPDataSource.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "tests/common/LogCapture.h"
#include "tests/common/NetworkNamespace.h"
#include "tests/datasources/ReadingDelegate.h"
#include "tests/datasources/ScriptedHttpStream.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <mutex>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;
using testing::LogCapture;
using testing::ScriptedHttpDataSource;
using testing::ScriptedHttpStream;
using AutoSource = RPLAutoRecoveringHTTPDataSource;
using AutoRun = testing::SourceRun<AutoSource>;

// The network as a test wants it; `change` is a reachability notification.
class FakeReachability : public NetworkReachability {
public:
    bool startNotifier(const std::shared_ptr<RunLoop>&, ChangeCallback callback) override {
        callback_ = std::move(callback);
        return true;
    }
    void stopNotifier() override { callback_ = nullptr; }
    bool isReachable() override { return reachable; }
    void change() {
        if (callback_)
            callback_();
    }
    bool reachable = true;

private:
    ChangeCallback callback_;
};

ScriptedHttpStream::Script silentScript() {
    ScriptedHttpStream::Script script;
    script.response = HttpResponse{200, {{"Server", "test"}}};
    script.ending = ScriptedHttpStream::Script::Ending::kNone;
    return script;
}

ScriptedHttpStream::Script finiteScript(std::string body, std::optional<int64_t> contentLength) {
    ScriptedHttpStream::Script script;
    script.response = HttpResponse{200, {{"Server", "test"}}};
    if (contentLength)
        script.response->headerFields.emplace_back("Content-Length", std::to_string(*contentLength));
    script.body = std::move(body);
    return script;
}

// An auto-recovering source around a scripted inner source, registered on a loop thread.
struct ScriptedAuto {
    explicit ScriptedAuto(std::vector<ScriptedHttpStream::Script> scripts, AutoSource::Options options = {}) {
        inner = std::make_shared<ScriptedHttpDataSource>(std::string("http://radio.invalid/stream"));
        for (auto& script : scripts)
            inner->addScript(std::move(script));
        reachability = std::make_shared<FakeReachability>();
        run.emplace(std::make_shared<AutoSource>(inner, options, reachability));
    }
    AutoSource& source() { return run->source(); }
    size_t requestCount() {
        return run->onLoop([&] { return inner->requests().size(); });
    }

    std::shared_ptr<ScriptedHttpDataSource> inner;
    std::shared_ptr<FakeReachability> reachability;
    std::optional<AutoRun> run;
};

TEST(AutoRecoveringOptions, ZeroFieldsTakeTheirDefaults) {
    struct Case {
        AutoSource::Options given;
        int32_t watchdog;
        int32_t inactive;
    };
    for (const auto& c : {Case{{0, 0}, 8, 15}, Case{{3, 0}, 3, 15}, Case{{0, 20}, 8, 20}}) {
        auto inner = std::make_shared<RPLHTTPDataSource>(std::string("http://radio.invalid/"));
        AutoSource source(inner, c.given, std::make_shared<FakeReachability>());
        EXPECT_EQ(source.options().watchdogPeriodSeconds, c.watchdog);
        EXPECT_EQ(source.options().inactivePeriodBeforeReconnectSeconds, c.inactive);
        EXPECT_EQ(inner->delegate(), &source);
        EXPECT_EQ(source.innerHTTPDataSource(), inner);
    }
}

TEST(AutoRecovering, RetryDelaysGrowToFiveAndStartOverAtOneAfterData) {
    ScriptedAuto a({silentScript()});
    a.run->onLoop([&] {
        a.run->delegate.reading = false;
        a.source().seekToOffset(0);
    });
    auto delaysOfErrors = [&](int count) {
        return a.run->onLoop([&] {
            std::vector<int64_t> delays;
            for (int i = 0; i < count; ++i) {
                a.source().dataSourceErrorOccured(a.inner.get());
                delays.push_back(a.source().lastRetryTimer()->interval().count() / 1000);
            }
            return delays;
        });
    };
    EXPECT_EQ(delaysOfErrors(7), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 5}));
    a.run->onLoop([&] { a.inner->lastStream()->feed("bytes"); });
    ASSERT_TRUE(a.run->thread.waitFor([&] { return a.run->delegate.dataEvents > 0; }));
    EXPECT_EQ(delaysOfErrors(3), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(a.run->onLoop([&] { return a.run->delegate.errors; }), 0);
}

TEST(AutoRecovering, DataArrivingBeforeTheRetryFiresMakesItObsolete) {
    LogCapture log;
    ScriptedAuto a({silentScript()});
    a.run->onLoop([&] {
        a.run->delegate.reading = false;
        a.source().seekToOffset(0);
        a.inner->lastStream()->feed("first");
    });
    ASSERT_TRUE(a.run->thread.waitFor([&] { return a.run->delegate.dataEvents == 1; }));
    a.run->onLoop([&] {
        a.source().dataSourceErrorOccured(a.inner.get()); // a retry in 1 s
        a.inner->lastStream()->feed("more");
    });
    ASSERT_TRUE(a.run->thread.waitFor([&] { return a.run->delegate.dataEvents == 2; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log.countStartingWith("attemptReconnect"), 0u);
    EXPECT_EQ(a.requestCount(), 1u);
}

TEST(AutoRecovering, ADataEventWithoutBytesIsDropped) {
    ScriptedAuto a({silentScript()});
    a.run->seek(0);
    a.run->onLoop([&] {
        const int32_t serial = a.source().serial();
        a.source().dataSourceDataAvailable(a.inner.get());
        EXPECT_EQ(a.source().serial(), serial);
        EXPECT_EQ(a.run->delegate.dataEvents, 0);
    });
}

TEST(AutoRecovering, WithTheNetworkDownARetryWaitsForTheNextChange) {
    LogCapture log;
    ScriptedAuto a({silentScript()});
    a.run->seek(0);
    a.run->onLoop([&] {
        a.reachability->reachable = false;
        const int32_t serial = a.source().serial();
        a.source().dataSourceErrorOccured(a.inner.get());
        EXPECT_TRUE(a.source().waitingForNetwork());
        EXPECT_EQ(a.source().serial(), serial);
        EXPECT_FALSE(a.source().lastRetryTimer());
        a.reachability->change();
        EXPECT_FALSE(a.source().waitingForNetwork());
        a.reachability->change(); // nothing is waiting any more
    });
    EXPECT_EQ(a.requestCount(), 2u);
    EXPECT_EQ(log.countStartingWith("reachabilityChanged"), 1u);
    EXPECT_EQ(a.run->onLoop([&] { return a.run->delegate.errors; }), 0);
}

TEST(AutoRecovering, AnEndBeforeTheLengthIsRetriedAndAnEndOfUnknownLengthPassesOn) {
    {
        ScriptedAuto a({finiteScript(std::string(500, 'a'), 1000)});
        a.run->seek(0);
        ASSERT_TRUE(a.run->thread.waitFor([&] { return a.source().lastRetryTimer() != nullptr; }));
        EXPECT_EQ(a.run->onLoop([&] { return a.source().position(); }), 500);
        EXPECT_EQ(a.run->onLoop([&] { return a.run->delegate.eofs; }), 0);
    }
    {
        ScriptedAuto a({finiteScript(std::string(500, 'a'), std::nullopt)});
        a.run->seek(0);
        ASSERT_TRUE(a.run->waitForEof());
        EXPECT_FALSE(a.run->onLoop([&] { return a.source().lastRetryTimer() != nullptr; }));
    }
}

// A response of unknown length that shows itself as a live stream has no natural end: its end
// is a lost connection. Closing the source (the user stopped it) cancels the retry.
TEST(AutoRecovering, TheEndOfALiveStreamIsALostConnectionUntilTheReaderCloses) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
        bool live;
    };
    for (const auto& c : {Case{"icy field", {{"icy-name", "Test FM"}}, true},
                          Case{"ice field", {{"ice-audio-info", "bitrate=128"}}, true},
                          Case{"plain", {{"Server", "test"}}, false}}) {
        auto script = finiteScript(std::string(500, 'a'), std::nullopt);
        script.response->headerFields = c.fields;
        ScriptedAuto a({script}, {30, 30});
        a.run->seek(0);
        if (!c.live) {
            ASSERT_TRUE(a.run->waitForEof()) << c.name;
            continue;
        }
        ASSERT_TRUE(a.run->thread.waitFor([&] { return a.inner->requests().size() >= 2; })) << c.name;
        EXPECT_EQ(a.run->onLoop([&] { return a.run->delegate.eofs; }), 0) << c.name;
        EXPECT_TRUE(a.run->onLoop([&] { return a.inner->isLiveStream(); })) << c.name;
        ASSERT_TRUE(a.run->thread.waitFor([&] { return a.source().lastRetryTimer() != nullptr; }));
        a.run->onLoop([&] { a.source().close(); });
        const size_t requests = a.requestCount();
        std::this_thread::sleep_for(1500ms); // the retry after data waits 1 s
        EXPECT_EQ(a.requestCount(), requests) << c.name;
    }
}

// With the reader's buffer probe, a silence of a few seconds while its buffer runs low
// reconnects long before the watchdog would; not while the buffer is comfortable, and not on a
// request that has not yet delivered anything.
TEST(AutoRecovering, AStallWhileTheBufferRunsLowReconnectsEarly) {
    struct Case {
        const char* name;
        double bufferedSeconds;
        bool bytesArrived;
        bool reconnects;
    };
    for (const auto& c : {Case{"low buffer", 2.0, true, true}, Case{"full buffer", 9.0, true, false},
                          Case{"nothing arrived yet", 0.0, false, false}}) {
        LogCapture log;
        ScriptedAuto a({silentScript()}, {30, 30});
        a.run->onLoop([&] {
            a.source().setPlaybackBufferProbe([&c] {
                return std::optional<RPLPlaybackBufferLevel>({c.bufferedSeconds, 7.5});
            });
            a.source().seekToOffset(0);
            if (c.bytesArrived)
                a.inner->lastStream()->feed("some audio");
        });
        EXPECT_TRUE(a.run->onLoop([&] { return a.source().hasStallCheckTimer(); }));
        const bool reconnected =
            a.run->thread.waitFor([&] { return a.inner->requests().size() >= 2; },
                                  std::chrono::milliseconds(AutoSource::kLowBufferStallMs + 2500));
        EXPECT_EQ(reconnected, c.reconnects) << c.name;
        EXPECT_EQ(log.countStartingWith("stall with"), c.reconnects ? 1u : 0u) << c.name;
    }
}

TEST(AutoRecovering, AnErrorAfterUnsatisfiableRangeIsTheEnd) {
    ScriptedHttpStream::Script unsatisfiable;
    unsatisfiable.response = HttpResponse{416, {{"Content-Range", "bytes */0"}}};
    unsatisfiable.ending = ScriptedHttpStream::Script::Ending::kError;
    ScriptedAuto a({unsatisfiable});
    a.run->seek(0);
    ASSERT_TRUE(a.run->waitForEof());
    a.run->onLoop([&] {
        EXPECT_EQ(a.source().innerHTTPDataSource()->httpStatusCode(), 416u);
        const int eofs = a.run->delegate.eofs;
        a.source().dataSourceErrorOccured(a.inner.get());
        EXPECT_EQ(a.run->delegate.eofs, eofs + 1);
        EXPECT_EQ(a.run->delegate.errors, 0);
        EXPECT_FALSE(a.source().lastRetryTimer());
    });
}

TEST(AutoRecovering, AStalledStreamIsReconnectedAtEveryWatchdogTick) {
    LogCapture log;
    ScriptedAuto a({silentScript()}, {1, 1});
    a.run->seek(0);
    ASSERT_TRUE(a.run->thread.waitFor([&] { return a.inner->requests().size() >= 4; }, 15s));
    EXPECT_GE(log.countStartingWith("timeoutTimerTick"), 3u);
    // With bytes waiting for the reader the watchdog leaves the stream alone.
    a.run->onLoop([&] {
        a.run->delegate.reading = false;
        a.inner->lastStream()->feed("x");
    });
    ASSERT_TRUE(a.run->thread.waitFor([&] { return a.run->delegate.dataEvents > 0; }));
    const size_t requests = a.requestCount();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(a.requestCount(), requests);
}

TEST(AutoRecovering, AfterCloseNoWatchdogTickOccurs) {
    LogCapture log;
    ScriptedAuto a({silentScript()}, {1, 1});
    a.run->seek(0);
    a.run->onLoop([&] { a.source().close(); });
    EXPECT_FALSE(a.run->onLoop([&] { return a.source().hasTimeoutTimer(); }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(log.countStartingWith("timeoutTimerTick"), 0u);
    EXPECT_EQ(a.requestCount(), 1u);
}

// Whole streams through the fault server: every byte arrives once and in order.
class AutoRecoveringStream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    std::string readWhole(const std::string& path, AutoSource::Options options = {1, 2}) {
        auto inner = std::make_shared<RPLHTTPDataSource>(server.url(path));
        AutoRun run(std::make_shared<AutoSource>(inner, options, std::make_shared<FakeReachability>()));
        run.seek(0);
        EXPECT_TRUE(run.waitForEof(60s));
        EXPECT_EQ(run.onLoop([&] { return run.delegate.errors; }), 0);
        EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), kSize);
        return run.onLoop([&] { return std::move(run.delegate.bytes); });
    }

    static constexpr int64_t kSize = 2'000'000;
    HttpFaultServer server;
    const std::string body = test::patternBytes(0, kSize);
};

TEST_F(AutoRecoveringStream, SurvivesADropEvery256KiB) {
    auto resource = Resource::file(body);
    resource.drop = test::DropFault{256 * 1024, test::FaultRepeat::kEveryRequest};
    server.add("/song", resource);
    EXPECT_TRUE(readWhole("/song") == body);
    EXPECT_GE(server.requestsFor("/song").size(), 8u);
}

TEST_F(AutoRecoveringStream, SurvivesAStallLongerThanTheInactivePeriod) {
    auto resource = Resource::file(body);
    resource.stall = test::StallFault{600'000, 6000};
    server.add("/song", resource);
    EXPECT_TRUE(readWhole("/song") == body);
    const auto requests = server.requestsFor("/song");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=600000-");
}

TEST_F(AutoRecoveringStream, SurvivesADropOnAServerWithoutRanges) {
    auto resource = Resource::file(body);
    resource.ranges = test::RangeHandling::kNotAdvertised;
    resource.drop = test::DropFault{777'777};
    server.add("/song", resource);
    EXPECT_TRUE(readWhole("/song") == body);
    const auto requests = server.requestsFor("/song");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("Range"));
}

TEST_F(AutoRecoveringStream, SurvivesAStallOnAServerWithoutRanges) {
    auto resource = Resource::file(body);
    resource.ranges = test::RangeHandling::kNotAdvertised;
    resource.stall = test::StallFault{1'234'567, 6000};
    server.add("/song", resource);
    EXPECT_TRUE(readWhole("/song") == body);
}

// A server that answers a reconnect with an error page: the page is neither audio nor the end,
// and the retries go on until the audio comes back.
TEST_F(AutoRecoveringStream, AnErrorPageDuringRecoveryIsRetriedNotPlayed) {
    // The first connection pauses at byte 400000 and then closes. Its answer is fixed once its
    // header is out, so the error page is put in place for the next request at once.
    auto dropping = Resource::file(body);
    dropping.stall =
        test::StallFault{400'000, 1500, test::FaultRepeat::kFirstRequestOnly, test::StallEnd::kClose};
    server.add("/song", dropping);
    auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/song"));
    AutoRun run(std::make_shared<AutoSource>(inner, AutoSource::Options{30, 30},
                                             std::make_shared<FakeReachability>()));
    run.seek(0);
    ASSERT_TRUE(server.waitUntil(
        [](const auto& requests) { return !requests.empty() && requests[0].status == 200; }, 10s));
    server.add("/song", Resource::withStatus(503, "<html>" + std::string(100'000, '.') + "</html>"));
    // The retry after the error page waits two seconds: time to bring the audio back.
    ASSERT_TRUE(server.waitUntil([](const auto& requests) { return requests.size() == 2; }, 10s));
    server.add("/song", Resource::file(body));
    ASSERT_TRUE(run.waitForEof(30s));
    EXPECT_TRUE(run.bytes() == body);
    EXPECT_EQ(run.onLoop([&] { return run.delegate.errors; }), 0);
    const auto requests = server.requestsFor("/song");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].status, 503);
    EXPECT_EQ(requests[2].header("Range"), "bytes=400000-");
}

// A live stream that loses its connection goes on: the new connection's audio follows on,
// without its ICY header.
TEST_F(AutoRecoveringStream, ALiveStreamGoesOnAfterADrop) {
    auto live = Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg");
    live.drop = test::DropFault{100'000, test::FaultRepeat::kFirstRequestOnly, true};
    server.add("/live", live);
    auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/live"));
    AutoRun run(
        std::make_shared<AutoSource>(inner, AutoSource::Options{1, 2}, std::make_shared<FakeReachability>()));
    run.seek(0);
    ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() > 400'000; }, 30s));
    const auto [bytes, position] =
        run.onLoop([&] { return std::pair(run.delegate.bytes, run.source().position()); });
    EXPECT_EQ(position, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(run.onLoop([&] { return run.delegate.eofs + run.delegate.errors; }), 0);
    EXPECT_EQ(server.requestsFor("/live").size(), 2u);
    // The bytes are the first connection's pattern, then the second's from its start.
    const std::string start = test::patternBytes(0, 64);
    const size_t second = bytes.find(start, 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LE(second, 100'000u);
    EXPECT_TRUE(bytes.compare(0, second, test::patternBytes(0, second)) == 0);
    EXPECT_TRUE(bytes.compare(second, std::string::npos, test::patternBytes(0, bytes.size() - second)) == 0);
}

TEST_F(AutoRecoveringStream, ASeekOnAServerThatIgnoresRangesGivesTheRightBytes) {
    auto resource = Resource::file(body);
    resource.ranges = test::RangeHandling::kAdvertisedIgnored;
    server.add("/song", resource);
    auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/song"));
    AutoRun run(
        std::make_shared<AutoSource>(inner, AutoSource::Options{1, 2}, std::make_shared<FakeReachability>()));
    run.seek(0);
    ASSERT_TRUE(run.thread.waitFor([&] { return !run.delegate.bytes.empty(); }));
    run.onLoop([&] {
        run.delegate.bytes.clear();
        run.delegate.eofs = 0; // the first request may have ended already
        run.source().seekToOffset(1'500'000);
    });
    ASSERT_TRUE(run.waitForEof());
    EXPECT_TRUE(run.bytes() == body.substr(1'500'000));
    EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), kSize);
}

// A slow but living stream is never reconnected, however low the reader's buffer: a trickle far
// below the stream's bit rate keeps its one connection.
TEST_F(AutoRecoveringStream, ATrickleKeepsItsConnection) {
    auto resource = Resource::file(body);
    resource.pacing = test::Pacing{0, 4000};
    server.add("/song", resource);
    auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/song"));
    AutoRun run(
        std::make_shared<AutoSource>(inner, AutoSource::Options{1, 2}, std::make_shared<FakeReachability>()));
    run.onLoop([&] {
        run.source().setPlaybackBufferProbe([] { return std::optional<RPLPlaybackBufferLevel>({0.0, 7.5}); });
    });
    run.seek(0);
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(server.requestsFor("/song").size(), 1u);
    EXPECT_GT(run.bytes().size(), 20'000u);
}

// The time the transfer is held back because the reader does not read is no inactivity: the
// watchdog leaves such a stream alone, and reading on continues it.
TEST_F(AutoRecoveringStream, TimeHeldBackByAFullBufferIsNoInactivity) {
    server.add("/song", Resource::file(body));
    auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/song"));
    AutoRun run(
        std::make_shared<AutoSource>(inner, AutoSource::Options{1, 1}, std::make_shared<FakeReachability>()));
    run.onLoop([&] { run.delegate.reading = false; });
    run.seek(0);
    std::this_thread::sleep_for(3500ms);
    const auto [activity, now] =
        run.onLoop([&] { return std::pair(inner->lastIncomingActivityMs(), monotonicMs()); });
    EXPECT_LT(now - activity, 500u);
    run.onLoop([&] {
        run.delegate.reading = true;
        run.delegate.readOnce(&run.source(), 64 * 1024);
    });
    ASSERT_TRUE(run.waitForEof(30s));
    EXPECT_TRUE(run.bytes() == body);
    EXPECT_EQ(server.requestsFor("/song").size(), 1u);
}

// With the system's reachability, in a namespace of its own: while the default route is gone a
// failed stream waits, without retries, and the route's return reconnects it once.
TEST(AutoRecoveringNetwork, WaitsForTheRouteToReturnAndThenReconnectsOnce) {
    std::string whyNot;
    const auto ns = testing::NetworkNamespace::create(whyNot);
    if (!ns)
        GTEST_SKIP() << "network namespace test skipped: " << whyNot;
    ASSERT_TRUE(ns->runInside([&] {
        HttpFaultServer server;
        ASSERT_TRUE(server.start());
        const std::string body = test::patternBytes(0, 1'000'000);
        auto resource = Resource::file(body);
        resource.drop = test::DropFault{300'000};
        server.add("/song", resource);

        ASSERT_TRUE(ns->ip("route del default"));
        auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/song"));
        AutoRun run(std::make_shared<AutoSource>(inner, AutoSource::Options{1, 1}));
        run.seek(0);
        ASSERT_TRUE(run.thread.waitFor([&] { return run.source().waitingForNetwork(); }));
        EXPECT_FALSE(run.onLoop([&] { return run.source().lastRetryTimer() != nullptr; }));
        std::this_thread::sleep_for(2500ms); // watchdog ticks find no network and do nothing
        EXPECT_EQ(server.requestsFor("/song").size(), 1u);
        EXPECT_TRUE(run.onLoop([&] { return run.source().waitingForNetwork(); }));

        ASSERT_TRUE(ns->ip(testing::NetworkNamespace::kAddDefaultRoute));
        ASSERT_TRUE(run.waitForEof());
        EXPECT_TRUE(run.bytes() == body);
        EXPECT_EQ(server.requestsFor("/song").size(), 2u);
        EXPECT_EQ(server.requestsFor("/song").at(1).header("Range"), "bytes=300000-");
        EXPECT_EQ(run.onLoop([&] { return run.delegate.errors; }), 0);
    }));
}

} // namespace
} // namespace ondabar
