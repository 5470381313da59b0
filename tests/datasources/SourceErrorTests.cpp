// Why sources fail, in words, and what trying again can do: the error record of the HTTP and file
// sources for each kind of failure (the fault server and real libcurl), the auto-recovering
// source ending at once on what no retry mends and retrying the rest, and the connection states
// it reports on the way.
#include "datasources/RPLAutoRecoveringHTTPDataSource.h"
#include "datasources/RPLHTTPDataSource.h"
#include "datasources/RPLLocalFileDataSource.h"
#include "tests/common/Loopback.h"
#include "tests/common/TempFolder.h"
#include "tests/datasources/ReadingDelegate.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;
using Kind = RPLDataSourceErrorKind;

struct Failure {
    Kind kind;
    std::string reason;
};

// Opens `source` on a loop thread and waits for its error; the record it raised with.
template <typename Source> std::optional<Failure> failureOf(std::shared_ptr<Source> source) {
    testing::SourceRun<Source> run(std::move(source));
    run.seek(0);
    if (!run.thread.waitFor([&] { return run.delegate.errors > 0; }, 20s))
        return std::nullopt;
    return run.onLoop([&] {
        const auto& error = run.source().error();
        return error ? std::optional<Failure>(Failure{error->kind, error->reason}) : std::nullopt;
    });
}

class SourceErrors : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        server.add("/missing", Resource::withStatus(404, "not here"));
        server.add("/gone", Resource::withStatus(410));
        server.add("/private", Resource::withStatus(401));
        server.add("/forbidden", Resource::withStatus(403));
        server.add("/broken", Resource::withStatus(500));
        server.add("/busy", Resource::withStatus(503));
        server.add("/loop", Resource::redirect("/loop"));
        server.add("/to-file", Resource::redirect("file:///etc/passwd"));
        server.add("/to-ftp", Resource::redirect("ftp://127.0.0.1:9/song.mp3"));
        server.add("/song", Resource::file(test::patternBytes(0, 64 * 1024)));
    }

    HttpFaultServer server;
};

struct Case {
    std::string url;
    Kind kind;
    std::string reason;
};

std::vector<Case> httpCases(const HttpFaultServer& server) {
    return {
        {server.url("/missing"), Kind::Final, "HTTP 404 Not Found"},
        {server.url("/gone"), Kind::Final, "HTTP 410 Gone"},
        {server.url("/private"), Kind::Final, "HTTP 401 Unauthorized"},
        {server.url("/forbidden"), Kind::Final, "HTTP 403 Forbidden"},
        {server.url("/broken"), Kind::Transient, "HTTP 500 Internal Server Error"},
        {server.url("/busy"), Kind::Transient, "HTTP 503 Service Unavailable"},
        {testing::refusedUrl("/song"), Kind::Transient, "connection refused"},
        {"http://no-such-host.invalid/song.mp3", Kind::Final, "host not found"},
        {server.url("/loop"), Kind::Refused, "redirect loop"},
        {server.url("/to-file"), Kind::Refused, "redirect to an unsupported URL scheme \"file\""},
        {server.url("/to-ftp"), Kind::Refused, "redirect to an unsupported URL scheme \"ftp\""},
        {"ftp://127.0.0.1:9/song.mp3", Kind::Refused, "unsupported URL scheme \"ftp\""},
    };
}

TEST_F(SourceErrors, AnHttpSourceSaysWhyItFailedAndWhetherAnotherAttemptCanHelp) {
    for (const Case& c : httpCases(server)) {
        SCOPED_TRACE(c.url);
        const auto failure = failureOf(std::make_shared<RPLHTTPDataSource>(c.url));
        ASSERT_TRUE(failure) << "no error, or no record with it";
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_EQ(failure->reason, c.reason);
    }
}

// What no retry can mend ends the auto-recovering source at once, with the inner source's record
// and after one request; the rest is retried (the source is still silent after a while).
TEST_F(SourceErrors, BeforeAnyDataTheAutoRecoveringSourceEndsOnlyOnWhatNoRetryMends) {
    for (const Case& c : httpCases(server)) {
        SCOPED_TRACE(c.url);
        const auto started = std::chrono::steady_clock::now();
        testing::SourceRun<RPLAutoRecoveringHTTPDataSource> run(
            std::make_shared<RPLAutoRecoveringHTTPDataSource>(std::make_shared<RPLHTTPDataSource>(c.url)));
        run.seek(0);
        if (c.kind == Kind::Transient) {
            // The first retry goes out at once, the second after a second: two attempts, no error.
            ASSERT_TRUE(run.thread.waitFor(
                [&] { return run.delegate.statuses.size() >= 3 && run.delegate.statuses[2].attempt == 2; },
                10s));
            EXPECT_EQ(run.onLoop([&] { return run.delegate.errors; }), 0);
            continue;
        }
        ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.errors > 0; }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        run.onLoop([&] {
            ASSERT_TRUE(run.source().error());
            EXPECT_EQ(run.source().error()->kind, c.kind);
            EXPECT_EQ(run.source().error()->reason, c.reason);
            EXPECT_EQ(run.delegate.statuses.size(), 1u) << "connecting, then nothing";
        });
    }
}

// Once bytes have flowed, a final error on a reconnect is retried like any fault (a server may
// answer 404 for a moment while it restarts); a refusal still ends the source.
TEST_F(SourceErrors, AfterDataOnlyARefusalEndsTheAutoRecoveringSource) {
    struct After {
        Resource then;
        bool ends;
    };
    for (const auto& [then, ends] :
         {After{Resource::withStatus(404), false}, After{Resource::redirect("/loop"), true}}) {
        SCOPED_TRACE(then.status);
        auto first = Resource::file(test::patternBytes(0, 64 * 1024));
        first.stall =
            test::StallFault{4096, 500, test::FaultRepeat::kFirstRequestOnly, test::StallEnd::kClose};
        server.add("/flaky", first);
        testing::SourceRun<RPLAutoRecoveringHTTPDataSource> run(
            std::make_shared<RPLAutoRecoveringHTTPDataSource>(
                std::make_shared<RPLHTTPDataSource>(server.url("/flaky"))));
        run.seek(0);
        ASSERT_TRUE(run.thread.waitFor([&] { return !run.delegate.bytes.empty(); }));
        server.add("/flaky", then); // what the reconnects meet
        if (ends) {
            ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.errors > 0; }, 10s));
            EXPECT_EQ(run.onLoop([&] { return run.source().error()->reason; }), "redirect loop");
        } else {
            ASSERT_TRUE(server.waitUntil([](const auto& requests) { return requests.size() >= 4; }, 15s));
            EXPECT_EQ(run.onLoop([&] { return run.delegate.errors; }), 0);
        }
    }
}

// Connecting, one retry with its reason and delay, then receiving: once each, however many data
// events follow.
TEST_F(SourceErrors, TheConnectionStatesAreRaisedOncePerChange) {
    auto song = Resource::file(test::patternBytes(0, 256 * 1024));
    song.beforeHeader = test::HeaderFault{0, test::FaultRepeat::kFirstRequestOnly, true};
    song.pacing = test::Pacing{4096, 256 * 1024};
    server.add("/late", song);
    testing::SourceRun<RPLAutoRecoveringHTTPDataSource> run(std::make_shared<RPLAutoRecoveringHTTPDataSource>(
        std::make_shared<RPLHTTPDataSource>(server.url("/late"))));
    run.delegate.readSize = 4096;
    run.seek(0);
    ASSERT_TRUE(run.waitForEof());
    run.onLoop([&] {
        const auto& s = run.delegate.statuses;
        ASSERT_EQ(s.size(), 3u);
        EXPECT_EQ(s[0].state, RPLConnectionState::Connecting);
        EXPECT_EQ(s[1].state, RPLConnectionState::Retrying);
        EXPECT_EQ(s[1].reason, "connection lost");
        EXPECT_EQ(s[1].attempt, 1);
        EXPECT_EQ(s[1].delayMs, 0);
        EXPECT_EQ(s[2].state, RPLConnectionState::Receiving);
        EXPECT_GT(run.delegate.dataEvents, 10);
    });
}

TEST(FileSourceErrors, AFileSourceSaysWhyItCannotBeRead) {
    testing::TempFolder folder;
    for (const Case& c : {Case{folder.path("missing.mp3"), Kind::Final, "no such file"},
                          Case{folder.path("missing/song.mp3"), Kind::Final, "no such file"},
                          Case{folder.path().string(), Kind::Final, "a directory, not a regular file"}}) {
        SCOPED_TRACE(c.url);
        const auto failure = failureOf(std::make_shared<RPLLocalFileDataSource>(c.url));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_EQ(failure->reason, c.reason);
    }
}

} // namespace
} // namespace ondabar
