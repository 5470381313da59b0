// The HTTP read stream against the fault server on loopback: requests as sent, responses as
// reported, redirects, ICY status lines, failures, TLS and flow control.
#include "platform/HttpReadStream.h"

#include "platform/RunLoop.h"
#include "tests/platform/HttpStreamRun.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;

// Google Test builds a new fixture for each test, so the resources and recorded requests of one
// test never reach the next. The server is a member while each StreamRun is a local of the test
// body, so a run is gone before the server it talks to.
class HttpReadStreamTest : public ::testing::Test {
protected:
    // A fatal failure here makes Google Test skip the test body, so the tests may take a started
    // server for granted.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    HttpFaultServer server;
};

TEST_F(HttpReadStreamTest, SendsTheFieldsAndReportsTheResponseWithNamesAsReceived) {
    const std::string body = test::patternBytes(0, 5000);
    auto resource = Resource::file(body, "audio/mpeg");
    // The mixed case shows whether names are kept as received; the blanks around the value are
    // there to be trimmed.
    resource.headers = {{"X-Mixed-CASE", "  padded value  "}};
    server.add("/song", resource);
    auto request = get(server.url("/song"));
    // A CR LF inside a name would break one field into two lines of the request, so the last field
    // must not go out that way, while the two good ones still do.
    request.headerFields = {{"Range", "bytes=1000-"}, {"X-Custom", "yes"}, {"Bad\r\nName", "x"}};
    StreamRun run(request);
    ASSERT_TRUE(run.opened);
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_FALSE(run.onLoop([&] { return run.client->failed; }));
    // The range starts at offset 1000 of 5000 bytes, so 4000 bytes (1000 to 4999) arrive, with
    // status 206 and a matching Content-Range.
    EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), body.substr(1000));
    const auto response = run.response();
    EXPECT_EQ(response.statusCode, 206u);
    // Compares names exactly, case included: a stream that lowercased them would give "(absent)"
    // below.
    auto field = [&](const std::string& name) -> std::string {
        for (const auto& [n, v] : response.headerFields)
            if (n == name)
                return v;
        return "(absent)";
    };
    EXPECT_EQ(field("X-Mixed-CASE"), "padded value");
    EXPECT_EQ(field("Content-Range"), "bytes 1000-4999/5000");
    EXPECT_EQ(run.onLoop([&] { return run.stream->status(); }), StreamStatus::AtEnd);

    const auto recorded = server.requestsFor("/song");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "GET");
    EXPECT_EQ(recorded[0].version, "HTTP/1.1");
    EXPECT_EQ(recorded[0].header("X-Custom"), "yes");
    EXPECT_EQ(recorded[0].header("Range"), "bytes=1000-");
    EXPECT_FALSE(recorded[0].header("Bad"));
}

TEST_F(HttpReadStreamTest, FollowsRedirectsAndReportsOnlyTheFinalResponse) {
    const std::string body = test::patternBytes(0, 3000);
    server.add("/song", Resource::file(body));
    server.addRedirectChain({"/a", "/b", "/c"}, "/song");
    StreamRun run(get(server.url("/a")));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), body);
    const auto response = run.response();
    EXPECT_EQ(response.statusCode, 200u);
    EXPECT_EQ(response.effectiveUrl, server.url("/song"));
    // The Location fields of the three hops must not pile up in the final response.
    for (const auto& [name, value] : response.headerFields)
        EXPECT_NE(name, "Location");
    // Three redirects and the song itself: /a, /b, /c, /song, each asked for once.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(HttpReadStreamTest, TooManyRedirectsFail) {
    std::vector<std::string> chain;
    // Two hops more than the limit. If the limit were 10, the chain would be /r0 to /r11 and /song
    // would be the twelfth redirect, out of reach.
    for (int i = 0; i < HttpReadStream::kMaxRedirects + 2; ++i)
        chain.push_back("/r" + std::to_string(i));
    server.add("/song", Resource::file("x"));
    server.addRedirectChain(chain, "/song");
    StreamRun run(get(server.url("/r0")));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_TRUE(run.onLoop([&] { return run.client->failed; }));
}

TEST_F(HttpReadStreamTest, AnIcyStatusLineArrivesAsBodyWithoutFieldsAlsoAfterARedirect) {
    // Both line endings of the ICY status line are tried, each behind a redirect, so an ordinary
    // HTTP answer comes first on the way to the ICY one.
    for (const auto kind : {test::StatusLineKind::kIcyCrlf, test::StatusLineKind::kIcyLf}) {
        server.add("/live", Resource::icy(kind, "Test FM", "audio/aacp", std::string("AUDIO")));
        server.add("/tune-in", Resource::redirect("/live"));
        StreamRun run(get(server.url("/tune-in")));
        ASSERT_TRUE(run.waitUntilFinished());
        const auto bytes = run.onLoop([&] { return run.client->bytes; });
        // An ICY line is not an HTTP status line. The stream passes it on as the first bytes of
        // the body and leaves its parsing to the reader, which is why the status stays 0 and the
        // fields stay empty below. The effective URL is still that of the last hop.
        EXPECT_TRUE(bytes.starts_with("ICY 200 OK")) << bytes;
        EXPECT_TRUE(bytes.ends_with("AUDIO")) << bytes;
        const auto response = run.response();
        EXPECT_EQ(response.statusCode, 0u);
        EXPECT_TRUE(response.headerFields.empty());
        EXPECT_EQ(response.effectiveUrl, server.url("/live"));
    }
}

TEST_F(HttpReadStreamTest, ResponsesWithoutABodyStillReportTheirHeaderBeforeTheEnd) {
    server.add("/gone", Resource::withStatus(404));
    server.add("/empty", Resource::withStatus(204));
    for (const auto& [path, code] : {std::pair{"/gone", 404u}, std::pair{"/empty", 204u}}) {
        StreamRun run(get(server.url(path)));
        ASSERT_TRUE(run.waitUntilFinished());
        EXPECT_EQ(run.response().statusCode, code);
        const auto events = run.onLoop([&] { return run.client->events; });
        ASSERT_GE(events.size(), 2u);
        // The bytes-available event comes even though there is no body: it is the reader's cue
        // that the response header can be read. At least two events are required above, so the
        // first and the last are different ones.
        EXPECT_EQ(events.front(), kStreamEventHasBytesAvailable);
        EXPECT_EQ(events.back(), kStreamEventEndEncountered);
    }
}

TEST_F(HttpReadStreamTest, AnOversizedResponseHeaderFailsTheTransfer) {
    auto huge = Resource::file("body");
    auto large = Resource::file("body");
    // The huge header holds over 400,000 bytes of values, the large one over 100,000. The limit
    // has to lie between them: the first must fail and the second must pass with all 100 filler
    // fields.
    for (int i = 0; i < 400; ++i) {
        huge.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'v'));
        if (i < 100)
            large.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'v'));
    }
    server.add("/huge", huge);
    server.add("/large", large);
    StreamRun failing(get(server.url("/huge")));
    ASSERT_TRUE(failing.waitUntilFinished());
    EXPECT_TRUE(failing.onLoop([&] { return failing.client->failed; }));
    // A header that was refused leaves no partial response behind.
    EXPECT_EQ(failing.onLoop([&] { return failing.stream->response(); }), nullptr);
    StreamRun passing(get(server.url("/large")));
    ASSERT_TRUE(passing.waitUntilFinished());
    EXPECT_EQ(passing.onLoop([&] { return passing.client->bytes; }), "body");
    const auto fields = passing.response().headerFields;
    EXPECT_EQ(std::count_if(fields.begin(), fields.end(),
                            [](const auto& f) { return f.first.starts_with("X-Filler-"); }),
              100);
}

TEST_F(HttpReadStreamTest, AFailedConnectionRaisesAnErrorAndReadsFail) {
    // The port is taken before the stop, so the request goes to an address where the server no
    // longer listens.
    const uint16_t port = server.port();
    server.stop();
    StreamRun run(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_TRUE(run.onLoop([&] { return run.client->failed; }));
    // After an error a read gives -1, so a reader can tell the failure from a read of no bytes.
    EXPECT_EQ(run.onLoop([&] {
        uint8_t b;
        return run.stream->read(&b, 1);
    }),
              -1);
    EXPECT_EQ(run.onLoop([&] { return run.stream->response(); }), nullptr);
}

TEST_F(HttpReadStreamTest, BytesBeforeADropAreDeliveredThenTheError) {
    const std::string body = test::patternBytes(0, 100000);
    auto resource = Resource::file(body);
    // The connection drops after 40,000 of the 100,000 body bytes. Exactly those must reach the
    // reader, and the transfer must still count as failed, not as a short success.
    resource.drop = test::DropFault{40000};
    server.add("/song", resource);
    StreamRun run(get(server.url("/song")));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_TRUE(run.onLoop([&] { return run.client->failed; }));
    EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), body.substr(0, 40000));
}

TEST_F(HttpReadStreamTest, ChunkedBodiesArriveWhole) {
    const std::string body = test::patternBytes(0, 50000);
    auto resource = Resource::file(body);
    resource.framing = test::BodyFraming::kChunked;
    // 777 does not divide 50,000: 64 full chunks make 49,728 bytes and a last one of 272 remains,
    // so a short final chunk is covered too.
    resource.chunkBytes = 777;
    server.add("/song", resource);
    StreamRun run(get(server.url("/song")));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_TRUE(run.onLoop([&] { return run.client->ended; }));
    EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), body);
}

// Closing from inside an event callback is safe, and nothing is delivered afterwards.
TEST_F(HttpReadStreamTest, ClosingInsideAnEventCallbackStopsEverything) {
    server.add("/song", Resource::pattern(2'000'000));
    StreamRun run(get(server.url("/song")), true, [](Collector& client) {
        client.onData = [&client](ReadStream& stream) {
            client.readSome(stream);
            stream.close();
        };
    });
    ASSERT_TRUE(run.thread.waitFor([&] { return !run.client->events.empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run.onLoop([&] { return run.client->events.size(); }), 1u);
    EXPECT_EQ(run.onLoop([&] { return run.stream->status(); }), StreamStatus::Closed);
}

// A reader that does not read keeps the stream's memory bounded: the transfer pauses, and
// resumes without loss once the reader drains the buffer.
TEST_F(HttpReadStreamTest, ASlowReaderPausesTheTransferAndLosesNothing) {
    constexpr uint64_t kSize = 24 * 1024 * 1024;
    server.add("/big", Resource::pattern(kSize));
    StreamRun run(get(server.url("/big")), false);
    // The transfer pauses once the buffer is full; it holds no more than one write beyond that.
    ASSERT_TRUE(run.thread.waitFor(
        [&] { return run.stream->bufferedBytes() >= HttpReadStream::kBufferCapacityBytes; }, 60s));
    std::this_thread::sleep_for(200ms); // a transfer that did not pause would go on filling it
    const size_t held = run.onLoop([&] { return run.stream->bufferedBytes(); });
    EXPECT_LE(held, HttpReadStream::kBufferCapacityBytes + 64 * 1024);
    EXPECT_FALSE(run.onLoop([&] { return run.client->ended; }));
    // Now read everything.
    run.onLoop([&] {
        run.client->reading = true;
        run.client->readSome(*run.stream);
    });
    ASSERT_TRUE(run.waitUntilFinished(60s));
    const auto bytes = run.onLoop([&] { return std::move(run.client->bytes); });
    ASSERT_EQ(bytes.size(), kSize);
    EXPECT_TRUE(bytes == test::patternBytes(0, kSize));
}

// A one-request server that sends a fixed answer, byte for byte, and keeps the request line (a
// stand-in for a proxy, or for answers the fault server does not write).
class OneShotServer {
public:
    // If a socket call fails, the port stays 0 and no thread starts; tests check the port before
    // they use the server.
    explicit OneShotServer(std::string answer)
        : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Started only after listen has succeeded, so a client that connects before accept is
        // reached waits in the queue.
        thread_ = std::thread([this] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            // One recv may return only part of the request, so it reads on to the blank line that
            // ends the header, or until the peer closes or fails.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            requestLine_ = request.substr(0, request.find("\r\n"));
            // MSG_NOSIGNAL turns a client that has already gone into an error return; otherwise
            // SIGPIPE would end the whole test process.
            [[maybe_unused]] const ssize_t sent =
                ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::close(connection);
        });
    }
    ~OneShotServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown wakes a thread still waiting in accept for a request that never came. The
        // listener is closed only after the join, so its descriptor cannot be reused while the
        // thread still holds it.
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Valid once the request has been answered.
    std::string requestLine() {
        // The join waits for the answer to be sent and makes the thread's write to requestLine_
        // visible here, so no lock is needed. It blocks if no request ever comes. A later call
        // finds nothing to join and returns the same line.
        if (thread_.joinable())
            thread_.join();
        return requestLine_;
    }

private:
    std::string answer_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string requestLine_;
};

// Interim answers (100 Continue, 103 Early Hints) come before the final one; only the final
// answer's status and fields are reported.
TEST_F(HttpReadStreamTest, InterimAnswersAreNotTheResponse) {
    // Three header blocks on one connection. The Link field of the 103 answer would show up in the
    // fields if they were gathered over all blocks.
    OneShotServer origin("HTTP/1.1 100 Continue\r\n\r\n"
                         "HTTP/1.1 103 Early Hints\r\nLink: </cover.png>; rel=preload\r\n\r\n"
                         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Final: yes\r\n\r\nhello");
    ASSERT_NE(origin.port(), 0);
    StreamRun run(get("http://127.0.0.1:" + std::to_string(origin.port()) + "/song"));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), "hello");
    const auto response = run.response();
    EXPECT_EQ(response.statusCode, 200u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"Content-Length", "5"},
                                                                       {"X-Final", "yes"}};
    // Compares the whole list, so an extra field, a missing one or another order fails.
    EXPECT_EQ(response.headerFields, expected);
}

// Proxies come from the environment, as on any Linux desktop: http_proxy, honouring no_proxy.
TEST_F(HttpReadStreamTest, UsesTheProxyOfTheEnvironment) {
    // Unsets the variables on every way out, a failed ASSERT included, as later tests in this
    // process would otherwise be sent to a proxy that is gone. Declared first, it is destroyed
    // after the runs and the proxy.
    struct EnvironmentGuard {
        ~EnvironmentGuard() {
            ::unsetenv("http_proxy");
            ::unsetenv("no_proxy");
        }
    } guard;
    OneShotServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
    ASSERT_NE(proxy.port(), 0);
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::setenv("no_proxy", "localhost,127.0.0.1", 1);
    {
        // Names under .invalid are reserved and do not resolve, so the body can only have come
        // through the proxy.
        StreamRun run(get("http://radio.invalid/song"));
        ASSERT_TRUE(run.waitUntilFinished());
        EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), "via proxy");
    }
    // A proxy is sent the whole URL in the request line, where an origin server gets only the
    // path.
    EXPECT_EQ(proxy.requestLine(), "GET http://radio.invalid/song HTTP/1.1");

    // A host named in no_proxy is reached directly.
    server.add("/direct", Resource::file("direct"));
    // The proxy has spent its single answer, so this request can succeed only by going past it.
    StreamRun run(get(server.url("/direct")));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), "direct");
    EXPECT_EQ(server.requestsFor("/direct").size(), 1u);
}

class HttpsReadStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start(test::TlsMode::kHttps));
        // The process id keeps test processes that run side by side from overwriting or removing
        // each other's file.
        caPath =
            std::filesystem::temp_directory_path() / ("ondabar-ca-" + std::to_string(::getpid()) + ".pem");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test opens it.
        std::ofstream(caPath) << server.certificatePem();
        server.add("/song", Resource::file(body));
    }
    void TearDown() override { std::filesystem::remove(caPath); }

    HttpFaultServer server;
    std::filesystem::path caPath;
    const std::string body = test::patternBytes(0, 20000);
};

TEST_F(HttpsReadStreamTest, TrustsTheAddedAuthorityAndVerifiesTheHostName) {
    auto request = get(server.url("/song"));
    // The server's own certificate serves as the added authority.
    request.tls = HttpTlsSettings{caPath.string()};
    StreamRun run(request);
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_EQ(run.onLoop([&] { return run.client->bytes; }), body);

    // The certificate names localhost and 127.0.0.1; any other name is refused.
    auto wrongName = request;
    // Copied from the request that worked, so the authority is still added and only the host in
    // the URL differs.
    wrongName.url = "https://127.0.0.2:" + std::to_string(server.port()) + "/song";
    StreamRun mismatch(wrongName);
    ASSERT_TRUE(mismatch.waitUntilFinished());
    EXPECT_TRUE(mismatch.onLoop([&] { return mismatch.client->failed; }));
}

TEST_F(HttpsReadStreamTest, AnUntrustedCertificateIsRefused) {
    // Same server and path as above but without the TLS settings; the transfer must fail before
    // any body byte is delivered.
    StreamRun run(get(server.url("/song")));
    ASSERT_TRUE(run.waitUntilFinished());
    EXPECT_TRUE(run.onLoop([&] { return run.client->failed; }));
    EXPECT_TRUE(run.onLoop([&] { return run.client->bytes.empty(); }));
}

} // namespace
} // namespace ondabar
