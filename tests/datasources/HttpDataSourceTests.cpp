// The HTTP source against the fault server: requests as built, repositioning, reconnecting,
// body headers, TLS.
#include "datasources/RPLHTTPDataSource.h"

#include "platform/audio/AudioTypes.h"
#include "tests/datasources/ReadingDelegate.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;
using HttpRun = testing::SourceRun<RPLHTTPDataSource>;

// Gives each test its own running server and a 3000-byte body. Sources run on the loop thread of
// an HttpRun, so the tests go through onLoop to look at them or to change them.
class HttpDataSourceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    std::vector<test::RecordedRequest> requests(std::string_view path) { return server.requestsFor(path); }

    HttpFaultServer server;
    const std::string body = test::patternBytes(0, 3000);
};

// The source is built but not opened, so these are the values before any response: 0 stands for an
// unknown length, status and type.
TEST_F(HttpDataSourceTest, ANewSourceKnowsNothingYet) {
    RPLHTTPDataSource source(server.url("/song"));
    EXPECT_EQ(source.length(), 0);
    EXPECT_EQ(source.position(), 0);
    EXPECT_FALSE(source.supportsSeek());
    EXPECT_EQ(source.httpStatusCode(), 0u);
    EXPECT_EQ(source.audioFileTypeHint(), 0u);
    EXPECT_EQ(source.description(), "HTTP data source with file length: 0 and position: 0");
}

TEST_F(HttpDataSourceTest, AsksForARangeOnlyAfterTheServerShowedItAcceptsRanges) {
    server.add("/song", Resource::file(body, "audio/mpeg"));
    HttpRun run(std::make_shared<RPLHTTPDataSource>(server.url("/song")));
    run.seek(0);
    ASSERT_TRUE(run.waitForEof());
    EXPECT_EQ(run.bytes(), body);
    EXPECT_EQ(run.onLoop([&] { return run.source().length(); }), 3000);
    EXPECT_EQ(run.onLoop([&] { return run.source().audioFileTypeHint(); }), audio::kFileTypeMP3);
    EXPECT_TRUE(run.onLoop([&] { return run.source().supportsSeek(); }));
    // The first request has to go out without a range, because support for ranges is learnt from
    // its response.
    EXPECT_FALSE(requests("/song").at(0).header("Range"));

    // Empties what the first pass collected, so that the comparison below sees the bytes of the
    // ranged request alone.
    run.onLoop([&] { run.delegate.bytes.clear(); });
    // Seeking and reading the position in one call on the loop lets no data event come between
    // them. The position is therefore the requested 500 and not 500 plus bytes already read.
    EXPECT_EQ(run.onLoop([&] {
        run.source().seekToOffset(500);
        return run.source().position();
    }),
              500);
    // The end-of-file count was not reset after the first pass, so the end of the second request
    // makes it 2.
    ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.eofs == 2; }));
    EXPECT_EQ(run.bytes(), body.substr(500));
    EXPECT_EQ(requests("/song").at(1).header("Range"), "bytes=500-");
    // The ranged request delivers 2500 bytes and the position counts on from the offset: 500 +
    // 2500 = 3000.
    EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), 3000);
}

// A server that takes no ranges (it says nothing of them, or it says so and answers a request
// for one with the whole resource): a seek asks for the resource from its start at once and the
// reader gets the bytes from the offset on. Once the server has answered a request for a range
// with everything, no range is asked for again.
TEST_F(HttpDataSourceTest, ASeekOnAServerThatTakesNoRangesReopensAtOnceAndSkipsToTheOffset) {
    const std::string big = test::patternBytes(0, 400000);
    struct Case {
        test::RangeHandling ranges;
        std::vector<bool> rangeAskedFor; // by the first and the second seek
    };
    const Case cases[] = {{test::RangeHandling::kNotAdvertised, {false, false}},
                          {test::RangeHandling::kAdvertisedIgnored, {true, false}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ranges));
        auto resource = Resource::file(big);
        resource.ranges = c.ranges;
        server.add("/song", resource);
        const size_t before = requests("/song").size();
        HttpRun run(std::make_shared<RPLHTTPDataSource>(server.url("/song")));
        run.seek(0);
        ASSERT_TRUE(run.thread.waitFor([&] { return !run.delegate.bytes.empty(); }));
        for (size_t i = 0; i < c.rangeAskedFor.size(); ++i) {
            const int64_t offset = i == 0 ? 300000 : 123456;
            const int64_t positionAfterSeek = run.onLoop([&] {
                run.delegate.bytes.clear();
                run.delegate.eofs = 0; // the request before may have ended already
                run.source().seekToOffset(offset);
                return run.source().position();
            });
            EXPECT_EQ(positionAfterSeek, offset);
            ASSERT_TRUE(run.waitForEof());
            EXPECT_TRUE(run.bytes() == big.substr(static_cast<size_t>(offset)));
            EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), 400000);
            const auto sent = requests("/song");
            ASSERT_EQ(sent.size(), before + 2 + i);
            EXPECT_EQ(sent.back().header("Range").has_value(), c.rangeAskedFor[i]);
        }
    }
}

// Of a resource of unknown length there is nothing to skip to: without ranges a seek opens
// nothing.
TEST_F(HttpDataSourceTest, WithoutRangesASeekOfAResourceOfUnknownLengthOpensNothing) {
    auto resource = Resource::file(body);
    resource.ranges = test::RangeHandling::kNotAdvertised;
    resource.framing = test::BodyFraming::kCloseDelimited;
    server.add("/song", resource);
    HttpRun run(std::make_shared<RPLHTTPDataSource>(server.url("/song")));
    run.seek(0);
    ASSERT_TRUE(run.waitForEof());
    const int eventsBefore = run.onLoop([&] { return run.delegate.dataEvents + run.delegate.eofs; });
    run.seek(500);
    EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), 500);
    EXPECT_EQ(run.onLoop([&] { return run.source().status(); }), StreamStatus::NotOpen) << "no request";
    EXPECT_EQ(run.onLoop([&] { return run.delegate.dataEvents + run.delegate.eofs; }), eventsBefore);
    EXPECT_EQ(requests("/song").size(), 1u);
}

// Reconnecting continues where the reader stopped: with a range where the server takes one,
// otherwise from byte 0 with the bytes the reader already has skipped.
TEST_F(HttpDataSourceTest, ReconnectContinuesAtThePositionWithOrWithoutRanges) {
    for (const auto ranges : {test::RangeHandling::kHonoured, test::RangeHandling::kNotAdvertised}) {
        auto resource = Resource::file(body);
        resource.ranges = ranges;
        server.add("/song", resource);
        // Both passes use the same server and path, and its record of requests keeps growing, so
        // each pass counts from where it began.
        const size_t before = requests("/song").size();
        HttpRun run(std::make_shared<RPLHTTPDataSource>(server.url("/song")));
        // With reading off, the delegate leaves arriving bytes in the source, and the test alone
        // decides how many are taken before the reconnect.
        run.onLoop([&] { run.delegate.reading = false; });
        run.seek(0);
        ASSERT_TRUE(run.thread.waitFor([&] { return run.source().hasBytesAvailable(); }));
        // One call on the loop holds all three steps, so no data event can read further between
        // the 100 bytes and the reconnect.
        run.onLoop([&] {
            run.delegate.readOnce(&run.source(), 100);
            run.delegate.reading = true;
            run.source().reconnect();
        });
        ASSERT_TRUE(run.waitForEof());
        // Bytes 0 to 99 come from the first connection and 100 to 2999 from the second. A repeated
        // or missing byte at the joint would make the result differ from the body.
        EXPECT_EQ(run.bytes(), body);
        EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), 3000);
        const auto sent = requests("/song");
        // Two requests belong to this pass: the one from the opening seek and the one from the
        // reconnect.
        ASSERT_EQ(sent.size(), before + 2);
        if (ranges == test::RangeHandling::kHonoured)
            EXPECT_EQ(sent.back().header("Range"), "bytes=100-");
        else
            EXPECT_FALSE(sent.back().header("Range"));
    }
}

TEST_F(HttpDataSourceTest, CustomHeadersAreSentExceptTheOnesTheSourceOwns) {
    server.add("/song", Resource::file(body));
    auto source = std::make_shared<RPLHTTPDataSource>(
        server.url("/song"),
        RPLHTTPDataSource::HeaderFields{{"Accept", "audio/*"}, {"X-Station", "Hz 7"}, {"icy-metadata", "0"}});
    HttpRun run(source);
    run.seek(0);
    ASSERT_TRUE(run.waitForEof());
    const auto sent = requests("/song").at(0);
    // The source's own values win for Accept and for the metadata field, which is matched although
    // the caller wrote it in lower case. X-Station is passed through as given.
    EXPECT_EQ(sent.header("Accept"), "*/*");
    EXPECT_EQ(sent.header("X-Station"), "Hz 7");
    EXPECT_EQ(sent.header("Icy-MetaData"), "1");
}

TEST_F(HttpDataSourceTest, OnlyTheAnswerToTheLatestOpenIsUsed) {
    server.add("/first", Resource::file("first"));
    server.add("/second", Resource::file("second"));
    // Declared before the source, whose provider holds a reference to it, so that it is destroyed
    // after the source.
    std::vector<RPLHTTPDataSource::UrlCompletion> pending;
    auto source = std::make_shared<RPLHTTPDataSource>(RPLHTTPDataSource::AsyncUrlProvider(
        [&](RPLHTTPDataSource*, bool forSeek, RPLHTTPDataSource::UrlCompletion completion) {
            EXPECT_TRUE(forSeek);
            pending.push_back(std::move(completion));
        }));
    HttpRun run(source);
    // The provider doesn't answer at once, so two seeks leave two completions waiting at the same
    // time.
    run.seek(0);
    run.seek(0);
    // The answers arrive in reverse order: the latest open gets its URL first, then the outdated
    // one comes in and must not replace it.
    run.onLoop([&] {
        // A failed ASSERT leaves just this lambda, but that is enough to keep the two index
        // accesses below from running on a short vector.
        ASSERT_EQ(pending.size(), 2u);
        pending[1](server.url("/second"));
        pending[0](server.url("/first"));
        pending.clear();
    });
    ASSERT_TRUE(run.waitForEof());
    EXPECT_EQ(run.bytes(), "second");
    EXPECT_EQ(run.onLoop([&] { return run.source().url(); }), server.url("/second"));
    // The outdated answer is dropped before any connection is made, not merely ignored once its
    // bytes arrive.
    EXPECT_TRUE(requests("/first").empty());
}

TEST_F(HttpDataSourceTest, ANullUrlOpensNothing) {
    HttpRun run(std::make_shared<RPLHTTPDataSource>(
        RPLHTTPDataSource::UrlProvider([] { return RPLHTTPDataSource::Url(); })));
    run.seek(0);
    // As no event is expected, the test can only wait a while and then look at the counts.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(run.onLoop([&] { return run.source().url().has_value(); }));
    EXPECT_EQ(run.onLoop([&] { return run.delegate.dataEvents + run.delegate.errors + run.delegate.eofs; }),
              0);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(HttpDataSourceTest, AnIcyStreamHandsOnOnlyTheAudio) {
    // The blank after \x80 is needed: a hex escape takes in all hex digits that follow, and the a
    // of adts is one.
    const std::string audioBytes = "\xff\xf1\x50\x80 adts frames";
    server.add("/live", Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/aacp", audioBytes));
    HttpRun run(std::make_shared<RPLHTTPDataSource>(server.url("/live")));
    run.seek(0);
    ASSERT_TRUE(run.waitForEof());
    EXPECT_EQ(run.bytes(), audioBytes);
    EXPECT_EQ(run.onLoop([&] { return run.source().httpStatusCode(); }), 200u);
    EXPECT_EQ(run.onLoop([&] { return run.source().audioFileTypeHint(); }), audio::kFileTypeADTS);
    EXPECT_EQ(run.onLoop([&] { return run.source().length(); }), 0);
}

TEST(HttpsDataSource, AnHttpsSchemeInAnyCaseGetsVerifiedTls) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start(test::TlsMode::kHttps));
    const std::string body = test::patternBytes(0, 5000);
    server.add("/song", Resource::file(body));
    // The process id in the name keeps test processes that run at the same time from sharing the
    // file.
    const auto caPath =
        std::filesystem::temp_directory_path() / ("ondabar-ds-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a source loads it.
    std::ofstream(caPath) << server.certificatePem();
    const std::string url = "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/song";

    auto trusted = std::make_shared<RPLHTTPDataSource>(url);
    // Set before the run opens the source, so that the first request already carries the path.
    trusted->setAdditionalCaFilePath(caPath.string());
    {
        HttpRun run(trusted);
        run.seek(0);
        ASSERT_TRUE(run.waitForEof());
        EXPECT_EQ(run.bytes(), body);
        const auto request = run.onLoop([&] { return run.source().currentRequest(); });
        // Both the request and its TLS part are optional, so they are checked before the line
        // below reaches into them.
        ASSERT_TRUE(request && request->tls);
        EXPECT_EQ(request->tls->additionalCaFilePath, caPath.string());
    }
    {
        // Same URL without the extra CA file: the certificate is not accepted, so an error arrives
        // and no byte of the body.
        HttpRun run(std::make_shared<RPLHTTPDataSource>(url));
        run.seek(0);
        ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.errors > 0; }));
        EXPECT_TRUE(run.bytes().empty());
    }
    std::filesystem::remove(caPath);

    auto source = std::make_shared<RPLHTTPDataSource>(std::string("http://127.0.0.1:1/x"));
    HttpRun run(source);
    run.seek(0);
    // The request as built is all that is looked at here, so it doesn't matter whether anything
    // listens on that port.
    const auto request = run.onLoop([&] { return run.source().currentRequest(); });
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->tls);
}

} // namespace
} // namespace ondabar
