#include "StationTestSupport.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ondabar::station {
namespace {

using Clock = std::chrono::steady_clock;

// A client connection that reads a live stream by hand.
class LiveClient {
public:
    LiveClient(uint16_t port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        isConnected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n\r\n";
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~LiveClient() { close(); }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Reads whatever arrives until `deadline`; false once the server has closed the stream.
    bool readUntil(Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
            bytes_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Reads until the response head is complete; false at `deadline` or when the server closes.
    bool readHead(Clock::time_point deadline) {
        while (headEnd() == std::string::npos) {
            if (Clock::now() >= deadline)
                return false;
            if (!readUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(50))))
                return headEnd() != std::string::npos;
        }
        return true;
    }

    bool isConnected() const { return isConnected_; }
    const std::string& bytes() const { return bytes_; }
    size_t headEnd() const { return bytes_.find("\r\n\r\n"); }

private:
    int fd_ = -1;
    bool isConnected_ = false;
    std::string bytes_;
};

class LiveStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg()) {
            GTEST_SKIP() << "ffmpeg is needed to make the test library";
        }
        fixture_ = std::make_unique<test::TestLibrary>();
        std::string error;
        station_ = Station::start(fixture_->root, StationOptions{}, &error);
        ASSERT_TRUE(station_) << error;
    }

    bool waitForIdle(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (station_->activeConnections() > 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return station_->activeConnections() == 0;
    }

    std::unique_ptr<test::TestLibrary> fixture_;
    std::unique_ptr<Station> station_;
};

TEST_F(LiveStreamTest, StreamsMpegFramesWithAnIcyHeadAtRoughlyTheBitRate) {
    LiveClient client(station_->port(), "/live/1");
    ASSERT_TRUE(client.isConnected());
    const auto start = Clock::now();
    constexpr int kSeconds = 4;
    ASSERT_TRUE(client.readUntil(start + std::chrono::seconds(kSeconds)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string& bytes = client.bytes();
    ASSERT_NE(client.headEnd(), std::string::npos);
    const std::string head = bytes.substr(0, client.headEnd());
    EXPECT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nicy-name: Alpha"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: audio/mpeg"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "an endless stream has no length";

    const std::string audio = bytes.substr(client.headEnd() + 4);
    ASSERT_GE(audio.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(audio[0]), 0xFF)
        << "tags are left out; the first byte starts a frame";
    EXPECT_EQ(static_cast<unsigned char>(audio[1]) & 0xE0, 0xE0);
    EXPECT_EQ(audio.find("ID3"), std::string::npos);
    // 128 kbps is 16000 bytes a second, plus a head start of about two seconds.
    const double expected = 16000.0 * (elapsed + 2.0);
    EXPECT_GT(static_cast<double>(audio.size()), expected * 0.5);
    EXPECT_LT(static_cast<double>(audio.size()), expected * 1.6);

    client.close();
    EXPECT_TRUE(waitForIdle(std::chrono::seconds(10))) << "the stream ends when its client goes away";
}

TEST_F(LiveStreamTest, StoppingTheStationEndsEveryStream) {
    LiveClient first(station_->port(), "/live/1");
    LiveClient second(station_->port(), "/live/2");
    ASSERT_TRUE(first.readHead(Clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(second.readHead(Clock::now() + std::chrono::seconds(30)));
    const auto start = Clock::now();
    station_->stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(first.readUntil(Clock::now() + std::chrono::seconds(10))) << "the server closed the stream";
    EXPECT_FALSE(second.readUntil(Clock::now() + std::chrono::seconds(10)));
}

TEST_F(LiveStreamTest, ListenersBeyondTheirLimitAreTurnedAwayWithBusyAndOthersStillServed) {
    StationOptions options;
    options.maxLiveListeners = 2;
    std::string error;
    auto small = Station::start(fixture_->root, options, &error);
    ASSERT_TRUE(small) << error;
    LiveClient first(small->port(), "/live/1");
    LiveClient second(small->port(), "/live/2");
    // Both are listeners once their heads have come.
    ASSERT_TRUE(first.readHead(Clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(second.readHead(Clock::now() + std::chrono::seconds(30)));
    const test::HttpAnswer refused = test::rawGet(small->port(), "/live/1");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("busy"), std::string::npos);
    EXPECT_EQ(refused.header("retry-after"), "1");
    // Listeners are counted apart: ordinary requests still get in.
    EXPECT_EQ(test::rawGet(small->port(), "/j/app/radio/channels").status, 200);
    first.close();
    second.close();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (small->activeConnections() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(small->activeConnections(), 0u);
    LiveClient again(small->port(), "/live/1");
    EXPECT_TRUE(again.readHead(Clock::now() + std::chrono::seconds(30)));
}

TEST_F(LiveStreamTest, ChannelsWithoutMp3SongsHaveNoStream) {
    // Channel 2 (Beta) holds MP3 and FLAC; make a library of only a WAV.
    test::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "Waves");
    test::makeTone(folder.path() / "Waves" / "w.wav", 0.3, 440);
    std::string error;
    auto station = Station::start(folder.path(), StationOptions{}, &error);
    ASSERT_TRUE(station) << error;
    const test::HttpAnswer answer = test::rawGet(station->port(), "/live/1");
    EXPECT_EQ(answer.status, 404);
    EXPECT_NE(answer.body.find("no MP3"), std::string::npos);
}

} // namespace
} // namespace ondabar::station
