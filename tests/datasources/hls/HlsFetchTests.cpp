// Fetching one HLS resource through the HTTP data source, against the fault server: resuming
// with a range after a drop (also from a server that ignores ranges), byte ranges, giving up
// after the allowed attempts, stalls, and bodies larger than allowed.

#include "datasources/hls/HlsFetch.h"

#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

namespace ondabar::hls {
namespace {

using namespace std::chrono_literals;
using test::DropFault;
using test::FaultRepeat;
using test::HttpFaultServer;
using test::RangeHandling;
using test::Resource;
using test::StallFault;

// Reads a streaming fetch as it goes; all on the loop thread.
class Reader : public HlsFetchClient {
public:
    void fetchHasBytes(HlsFetch& fetch) override {
        uint8_t buffer[3000]; // small reads: the transfer waits for the reader in between
        int32_t n;
        while ((n = fetch.read(buffer, sizeof buffer)) > 0)
            bytes.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    void fetchFinished(HlsFetch& fetch) override {
        fetchHasBytes(fetch);
        if (fetch.request().collect)
            bytes.assign(fetch.body().begin(), fetch.body().end());
        finished = true;
    }
    void fetchFailed(HlsFetch& fetch) override {
        failed = true;
        reason = fetch.failureReason();
    }
    std::string bytes;
    bool finished = false;
    bool failed = false;
    std::string reason;
};

class HlsFetchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override {
        loop.sync([&] {
            if (fetch)
                fetch->cancel();
            fetch.reset();
        });
    }
    void start(HlsFetch::Request request) {
        loop.sync([&] {
            fetch = HlsFetch::create(std::move(request), &reader, nullptr);
            fetch->start(loop.loop());
        });
    }
    bool done(std::chrono::milliseconds timeout = 20s) {
        return loop.waitFor([&] { return reader.finished || reader.failed; }, timeout);
    }

    HttpFaultServer server;
    testing::LoopThread loop;
    Reader reader;
    std::shared_ptr<HlsFetch> fetch;
};

TEST_F(HlsFetchTest, ADroppedTransferResumesWhereItStopped) {
    struct Case {
        RangeHandling ranges;
        const char* name;
    };
    for (const Case& c :
         {Case{RangeHandling::kHonoured, "ranges"}, Case{RangeHandling::kNotAdvertised, "no ranges"}}) {
        const std::string body = test::patternBytes(0, 300000);
        auto resource = Resource::file(body, "video/mp2t");
        resource.ranges = c.ranges;
        resource.drop = DropFault{120000};
        const std::string path =
            std::string("/seg-") + (c.ranges == RangeHandling::kHonoured ? "a" : "b") + ".ts";
        server.add(path, resource);
        reader = Reader();
        HlsFetch::Request request;
        request.url = server.url(path);
        start(request);
        ASSERT_TRUE(done()) << c.name;
        EXPECT_TRUE(reader.finished) << c.name << ": " << reader.reason;
        EXPECT_EQ(reader.bytes, body) << c.name; // every byte once, in order
        const auto requests = server.requestsFor(path);
        ASSERT_EQ(requests.size(), 2u) << c.name;
        // Either way the retry asks for the rest; a server that ignores it sends all again.
        EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=120000-") << c.name;
        loop.sync([&] { fetch.reset(); });
    }
}

TEST_F(HlsFetchTest, AByteRangeIsAskedForAndKeptToAfterADrop) {
    const std::string file = test::patternBytes(0, 100000);
    auto resource = Resource::file(file, "video/mp2t");
    resource.drop = DropFault{5000};
    server.add("/all.ts", resource);
    HlsFetch::Request request;
    request.url = server.url("/all.ts");
    request.range = ByteRange{20000, 30000};
    start(request);
    ASSERT_TRUE(done());
    EXPECT_TRUE(reader.finished) << reader.reason;
    EXPECT_EQ(reader.bytes, file.substr(20000, 30000));
    const auto requests = server.requestsFor("/all.ts");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=20000-49999");
    EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=25000-49999");
}

TEST_F(HlsFetchTest, GivesUpAfterTheAllowedAttempts) {
    server.add("/gone.ts", Resource::withStatus(404, "not here"));
    HlsFetch::Request request;
    request.url = server.url("/gone.ts");
    request.retry.maxAttempts = 3;
    start(request);
    ASSERT_TRUE(done());
    EXPECT_TRUE(reader.failed);
    EXPECT_NE(reader.reason.find("404"), std::string::npos) << reader.reason;
    EXPECT_EQ(server.requestsFor("/gone.ts").size(), 3u);
}

TEST_F(HlsFetchTest, AStalledTransferIsRetried) {
    const std::string body = test::patternBytes(0, 50000);
    auto resource = Resource::file(body, "audio/aac");
    resource.stall = StallFault{10000, 5000};
    server.add("/slow.aac", resource);
    HlsFetch::Request request;
    request.url = server.url("/slow.aac");
    request.stallTimeout = 600ms;
    start(request);
    ASSERT_TRUE(done(4s)); // well before the stall itself would have ended
    EXPECT_TRUE(reader.finished) << reader.reason;
    EXPECT_EQ(reader.bytes, body);
    EXPECT_EQ(server.requestsFor("/slow.aac").size(), 2u);
}

TEST_F(HlsFetchTest, CollectsABodyAndStartsOverWhenAsked) {
    auto playlist = Resource::file("#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + std::string(4000, '#') + "\n",
                                   "application/vnd.apple.mpegurl");
    playlist.drop = DropFault{1000};
    server.add("/live.m3u8", playlist);
    HlsFetch::Request request;
    request.url = server.url("/live.m3u8");
    request.collect = true;
    request.resume = false; // a playlist may change between attempts
    start(request);
    ASSERT_TRUE(done());
    EXPECT_TRUE(reader.finished) << reader.reason;
    EXPECT_EQ(reader.bytes, playlist.body);
    const auto requests = server.requestsFor("/live.m3u8");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("Range").has_value());
}

TEST_F(HlsFetchTest, ABodyLargerThanAllowedFailsAtOnce) {
    server.add("/big.ts", Resource::pattern(200000, "video/mp2t"));
    HlsFetch::Request request;
    request.url = server.url("/big.ts");
    request.maxBytes = 100000;
    start(request);
    ASSERT_TRUE(done());
    EXPECT_TRUE(reader.failed);
    EXPECT_NE(reader.reason.find("allowed"), std::string::npos) << reader.reason;
    EXPECT_EQ(server.requestsFor("/big.ts").size(), 1u);
}

} // namespace
} // namespace ondabar::hls
