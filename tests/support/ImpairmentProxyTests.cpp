#include "tests/support/ImpairmentProxy.h"

#include "tests/common/Loopback.h"
#include "tests/support/HttpFaultServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <string>

namespace ondabar::test {
namespace {

using namespace std::chrono_literals;

std::string randomBytes(size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

struct Received {
    std::string bytes; // everything after the response head
    int error = 0;     // errno of the send or read that ended it, 0 for a clean close
    std::chrono::steady_clock::duration firstByte{};
};

// A GET through the proxy on a plain socket: the whole answer until the server closes, the
// connection fails, or `stopAfter` body bytes have come.
Received fetch(uint16_t port, const std::string& path, size_t stopAfter = SIZE_MAX) {
    Received received;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{30, 0}; // only ends a hung test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto started = std::chrono::steady_clock::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        received.error = errno;
        close(fd);
        return received;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        received.error = errno; // a reset that came first is reported here, and only here
        close(fd);
        return received;
    }
    std::string all;
    size_t bodyStart = std::string::npos;
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            received.error = n < 0 ? errno : 0;
            break;
        }
        if (all.empty())
            received.firstByte = std::chrono::steady_clock::now() - started;
        all.append(buffer, static_cast<size_t>(n));
        if (bodyStart == std::string::npos && (bodyStart = all.find("\r\n\r\n")) != std::string::npos)
            bodyStart += 4;
        if (bodyStart != std::string::npos && all.size() - bodyStart >= stopAfter)
            break;
    }
    close(fd);
    if (bodyStart != std::string::npos)
        received.bytes = all.substr(bodyStart);
    return received;
}

double delayOf(const ProxySegmentRecord& s) {
    return s.dueSeconds - s.readSeconds;
}

struct DeliveryCase {
    const char* name;
    ImpairmentScenario scenario;
};

class ImpairmentProxyDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(ImpairmentProxyDelivery, DeliversEveryByteInOrder) {
    const std::string body = randomBytes(200'000);
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/song", Resource::file(body));
    ImpairmentProxy proxy(GetParam().scenario);
    ASSERT_TRUE(proxy.start(server.port()));

    const Received received = fetch(proxy.port(), "/song");

    EXPECT_EQ(received.error, 0);
    EXPECT_TRUE(received.bytes == body)
        << "got " << received.bytes.size() << " of " << body.size() << " bytes";
    ASSERT_EQ(proxy.requestCount(), 1u);
    const auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].requestLines, std::vector<std::string>{"GET /song HTTP/1.1"});
    EXPECT_GT(connections[0].bytesDown, body.size());
}

ImpairmentScenario latencyAndJitter() {
    ImpairmentScenario s;
    s.latency = 20ms;
    s.jitter = 40ms;
    return s;
}
ImpairmentScenario capped() {
    ImpairmentScenario s;
    s.bytesPerSecond = 400'000;
    s.burstBytes = 8192;
    return s;
}
ImpairmentScenario everything() {
    ImpairmentScenario s = latencyAndJitter();
    s.bytesPerSecond = 400'000;
    s.jitterBursts = ImpairmentScenario::JitterBursts{100ms, 50ms, 250ms};
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ImpairmentProxyDelivery,
    ::testing::Values(DeliveryCase{"none", {}}, DeliveryCase{"latency_jitter", latencyAndJitter()},
                      DeliveryCase{"capped", capped()}, DeliveryCase{"everything", everything()}),
    [](const ::testing::TestParamInfo<DeliveryCase>& c) { return std::string(c.param.name); });

TEST(ImpairmentProxy, DelaysEverySegmentByTheLatencyPlusAJitterWithinItsBound) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    Resource paced = Resource::file(randomBytes(40'000));
    paced.pacing = Pacing{1448, 14480}; // a segment every 100 ms or so
    server.add("/paced", paced);
    ImpairmentScenario scenario;
    scenario.latency = 30ms;
    scenario.jitter = 20ms;
    scenario.recordSegments = true;
    ImpairmentProxy proxy(scenario);
    ASSERT_TRUE(proxy.start(server.port()));

    const Received received = fetch(proxy.port(), "/paced");

    ASSERT_EQ(received.bytes.size(), 40'000u);
    // The request waits 30 ms on its way up, the answer 30 ms on its way down at least.
    EXPECT_GE(received.firstByte, 60ms);
    const auto segments = proxy.segments();
    ASSERT_GT(segments.size(), 28u);
    double shortest = 1, longest = 0;
    for (const auto& s : segments) {
        EXPECT_GE(delayOf(s), 0.030 - 1e-6);
        EXPECT_LE(delayOf(s), 0.050 + 1e-6);
        EXPECT_GE(s.writtenSeconds, s.dueSeconds);
        shortest = std::min(shortest, delayOf(s));
        longest = std::max(longest, delayOf(s));
    }
    EXPECT_GT(longest - shortest, 0.005) << "the jitter varies the delay";
}

TEST(ImpairmentProxy, JitterBurstsWidenTheDelayOnlyWhileTheyLast) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    Resource paced = Resource::file(randomBytes(60'000));
    paced.pacing = Pacing{1448, 28960}; // about 20 segments a second for 2 s
    server.add("/paced", paced);
    ImpairmentScenario scenario;
    scenario.latency = 10ms;
    scenario.jitterBursts = ImpairmentScenario::JitterBursts{500ms, 200ms, 150ms};
    scenario.recordSegments = true;
    ImpairmentProxy proxy(scenario);
    ASSERT_TRUE(proxy.start(server.port()));

    ASSERT_EQ(fetch(proxy.port(), "/paced").bytes.size(), 60'000u);

    double longestInBursts = 0;
    size_t calm = 0;
    for (const auto& s : proxy.segments()) {
        EXPECT_GE(delayOf(s), 0.010 - 1e-6);
        EXPECT_LE(delayOf(s), 0.160 + 1e-6);
        const double phase = std::fmod(s.readSeconds, 0.5);
        if (s.readSeconds >= 0.5 && phase < 0.2) {
            longestInBursts = std::max(longestInBursts, delayOf(s));
        } else if (phase >= 0.2 + 0.15) { // past what a burst's last segment can hold back
            EXPECT_NEAR(delayOf(s), 0.010, 1e-6) << "read at " << s.readSeconds;
            ++calm;
        }
    }
    EXPECT_GT(longestInBursts, 0.010 + 0.020);
    EXPECT_GT(calm, 3u);
}

TEST(ImpairmentProxy, ABlackholeHoldsTheBytesAndReleasesThemWhole) {
    const std::string body = randomBytes(64'000);
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    Resource paced = Resource::file(body);
    paced.pacing = Pacing{4096, 32'000};
    server.add("/paced", paced);
    ImpairmentScenario scenario;
    scenario.blackholes.push_back({500ms, 1000ms});
    scenario.recordSegments = true;
    ImpairmentProxy proxy(scenario);
    ASSERT_TRUE(proxy.start(server.port()));
    proxy.startScenarioClock();

    const Received received = fetch(proxy.port(), "/paced");

    EXPECT_EQ(received.error, 0);
    EXPECT_TRUE(received.bytes == body);
    EXPECT_EQ(proxy.connections().size(), 1u) << "the connection stays";
    size_t heldSegments = 0;
    double firstAfter = 1e9;
    for (const auto& s : proxy.segments()) {
        EXPECT_FALSE(s.writtenSeconds >= 0.5 && s.writtenSeconds < 1.5) << "written at " << s.writtenSeconds;
        if (s.direction == ProxyDirection::kDown && s.readSeconds >= 0.5 && s.readSeconds < 1.5)
            ++heldSegments;
        if (s.writtenSeconds >= 1.5)
            firstAfter = std::min(firstAfter, s.writtenSeconds);
    }
    EXPECT_GT(heldSegments, 10u) << "read while dark, written afterwards";
    EXPECT_LT(firstAfter, 1e9);
}

TEST(ImpairmentProxy, AResetCutsTheOpenConnectionsAndLetsNewOnesThrough) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    Resource live = Resource::icy(StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg");
    live.pacing = Pacing{4096, 16'000};
    server.add("/live", live);
    ImpairmentScenario scenario;
    scenario.resets.push_back(500ms);
    ImpairmentProxy proxy(scenario);
    ASSERT_TRUE(proxy.start(server.port()));
    proxy.startScenarioClock();

    const Received cut = fetch(proxy.port(), "/live");
    EXPECT_EQ(cut.error, ECONNRESET);
    EXPECT_GT(cut.bytes.size(), 0u);
    const Received after = fetch(proxy.port(), "/live", 8000);
    EXPECT_GE(after.bytes.size(), 8000u);

    const auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].end, ProxyConnectionEnd::kReset);
    EXPECT_GE(connections[0].endedSeconds, 0.5);
    EXPECT_GE(connections[1].acceptedSeconds, 0.5);
    EXPECT_EQ(proxy.requestCount(), 2u);
}

TEST(ImpairmentProxy, AnUpstreamThatRefusesResetsTheClient) {
    ImpairmentProxy proxy({});
    ASSERT_TRUE(proxy.start(ondabar::testing::freeLoopbackPort()));

    const Received received = fetch(proxy.port(), "/live");

    EXPECT_EQ(received.error, ECONNRESET);
    const auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].end, ProxyConnectionEnd::kUpstreamRefused);
}

TEST(ImpairmentProxy, CapsTheRateAtItsTokenBucket) {
    const std::string body = randomBytes(100'000);
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/song", Resource::file(body));
    ImpairmentScenario scenario;
    scenario.bytesPerSecond = 50'000;
    scenario.burstBytes = 4096;
    scenario.recordSegments = true;
    ImpairmentProxy proxy(scenario);
    ASSERT_TRUE(proxy.start(server.port()));

    const auto started = std::chrono::steady_clock::now();
    const Received received = fetch(proxy.port(), "/song");
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(received.bytes == body);
    EXPECT_GE(took, std::chrono::milliseconds((100'000 - 4096) * 1000 / 50'000));
    // By every segment's end no more than the bucket's depth plus the rate has been written.
    const double accepted = proxy.connections().at(0).acceptedSeconds;
    uint64_t written = 0;
    auto segments = proxy.segments();
    std::erase_if(segments, [](const auto& s) { return s.direction != ProxyDirection::kDown; });
    std::sort(segments.begin(), segments.end(),
              [](const auto& a, const auto& b) { return a.writtenSeconds < b.writtenSeconds; });
    for (const auto& s : segments) {
        written += s.bytes;
        EXPECT_LE(static_cast<double>(written), 4096 + 50'000 * (s.writtenSeconds - accepted) + 1)
            << "at " << s.writtenSeconds;
    }
}

} // namespace
} // namespace ondabar::test
