#include "StationTestSupport.h"
#include "station/IcyMetadataWriter.h"
#include "station/Station.h"
#include "tests/common/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ondabar::station {
namespace {

using Clock = std::chrono::steady_clock;

// A client connection that reads a live stream by hand (asking for titles unless told not to).
class LiveClient {
public:
    LiveClient(uint16_t port, const std::string& target, bool wantsTitles = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        isConnected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    (wantsTitles ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~LiveClient() { close(); }

    // May be called more than once: the descriptor is reset to -1, so a test can hang up early and
    // the destructor then does nothing.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Reads whatever arrives until `deadline`; false once the server has closed the stream.
    bool readUntil(Clock::time_point deadline) {
        // A poll that times out or is interrupted just goes round again, and the check of the
        // remaining time decides when to stop. Received bytes are added to those of earlier calls,
        // so the head stays at the front.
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
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as the end of the stream.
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

    // Reads until `count` bytes have come (true) or `deadline` passes or the stream ends.
    bool readAtLeast(size_t count, Clock::time_point deadline) {
        while (bytes_.size() < count && Clock::now() < deadline &&
               readUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)))) {
        }
        return bytes_.size() >= count;
    }

    bool isConnected() const { return isConnected_; }
    const std::string& bytes() const { return bytes_; }
    // Position of the blank line that ends the head, or npos while the head has not fully arrived.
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

    // Looks every 20 ms until no connection is left or the limit passes. The count is read once
    // more at the end, so the result reflects the state on return.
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
    // The time really spent is measured, since the read can overrun its deadline a little and the
    // expected size depends on it.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string& bytes = client.bytes();
    ASSERT_NE(client.headEnd(), std::string::npos);
    const std::string head = bytes.substr(0, client.headEnd());
    EXPECT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nicy-name: Alpha"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: audio/mpeg"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "an endless stream has no length";

    // The 4 skips the blank line's own CR LF CR LF, so the audio begins at the first byte after
    // the head.
    const std::string audio = bytes.substr(client.headEnd() + 4);
    ASSERT_GE(audio.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(audio[0]), 0xFF)
        << "tags are left out; the first byte starts a frame";
    // An MPEG frame begins with eleven set bits: all of the first byte and the top three of the
    // second. The casts matter because a plain char may be signed.
    EXPECT_EQ(static_cast<unsigned char>(audio[1]) & 0xE0, 0xE0);
    EXPECT_EQ(audio.find("ID3"), std::string::npos);
    // 128 kbps is 16000 bytes a second, plus a head start of about two seconds.
    const double expected = 16000.0 * (elapsed + 2.0);
    // After 4 seconds the expected size is 16000 * 6 = 96000 bytes, so anything between 48000 and
    // 153600 passes. The wide margins allow for uneven sending and a loaded machine.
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
    // The only folder in this library, so its channel is the one asked for as /live/1.
    std::filesystem::create_directories(folder.path() / "Waves");
    test::makeTone(folder.path() / "Waves" / "w.wav", 0.3, 440);
    std::string error;
    auto station = Station::start(folder.path(), StationOptions{}, &error);
    ASSERT_TRUE(station) << error;
    const test::HttpAnswer answer = test::rawGet(station->port(), "/live/1");
    // The request is refused outright with a reason in the body, instead of opening a stream that
    // stays silent.
    EXPECT_EQ(answer.status, 404);
    EXPECT_NE(answer.body.find("no MP3"), std::string::npos);
}

// An MP3 file's frames: the file without its leading ID3v2 tag (ffmpeg writes no ID3v1).
std::string framesOf(const std::filesystem::path& path) {
    const std::string bytes = test::readFile(path);
    if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0) {
        return bytes;
    }
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[i]) & 0x7F); };
    return bytes.substr(10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9)));
}

// A stream with ICY metadata taken apart: the audio, and each block with the audio offset it
// follows.
struct IcyStream {
    std::string audio;
    std::vector<std::pair<size_t, std::string>> blocks; // (audio bytes before it, its text)
    bool isWellFormed = true;
};

IcyStream demuxIcy(std::string_view body, size_t interval) {
    IcyStream stream;
    while (!body.empty()) {
        const size_t count = std::min(interval, body.size());
        stream.audio.append(body.substr(0, count));
        body.remove_prefix(count);
        if (count < interval || body.empty()) {
            break;
        }
        const size_t length = static_cast<unsigned char>(body[0]) * 16;
        if (body.size() < 1 + length) {
            break; // the read ended inside the block
        }
        std::string text(body.substr(1, length));
        const size_t end = text.find_last_not_of('\0');
        stream.isWellFormed = stream.isWellFormed && (length == 0 || end + 16 >= length);
        text.resize(end == std::string::npos ? 0 : end + 1);
        stream.blocks.emplace_back(stream.audio.size(), text);
        body.remove_prefix(1 + length);
    }
    return stream;
}

// A channel of two short songs with tags, which the picker plays by turns.
class TitledStreamTest : public ::testing::Test {
protected:
    static constexpr uint32_t kInterval = 4000;

    void SetUp() override {
        if (!test::haveFfmpeg()) {
            GTEST_SKIP() << "ffmpeg is needed to make the songs";
        }
        std::filesystem::create_directories(folder_.path() / "Pair");
        for (size_t i = 0; i < 2; ++i) {
            paths_[i] = folder_.path() / "Pair" / ("song" + std::to_string(i) + ".mp3");
            test::makeTone(paths_[i], 1.5, 300 + 200 * static_cast<int>(i),
                           {{"artist", "Artist " + std::to_string(i)}, {"title", kTitles[i]}});
            frames_[i] = framesOf(paths_[i]);
            ASSERT_GT(frames_[i].size(), 20000u);
        }
        StationOptions options;
        options.icyMetadataIntervalBytes = kInterval;
        std::string error;
        station_ = Station::start(folder_.path(), options, &error);
        ASSERT_TRUE(station_) << error;
    }

    // The songs by turns, starting with the one whose frames `audio` begins with; empty when
    // it begins with neither.
    std::string expectedAudio(const std::string& audio, size_t& first) const {
        for (first = 0; first < 2; ++first) {
            if (audio.compare(0, 1000, frames_[first], 0, 1000) == 0) {
                break;
            }
        }
        std::string expected;
        for (size_t i = first; first < 2 && expected.size() < audio.size(); i = 1 - i) {
            expected += frames_[i];
        }
        return expected.substr(0, audio.size());
    }

    static constexpr const char* kTitles[2] = {"Plain Song", "Rock'n'Roll; StreamUrl='http://evil.example/'"};
    test::TempFolder folder_;
    std::filesystem::path paths_[2];
    std::string frames_[2];
    std::unique_ptr<Station> station_;
};

// Without "Icy-MetaData: 1" the answer is what it always was: the ICY head and the channel's
// frames back to back, byte for byte, with no metadata at all.
TEST_F(TitledStreamTest, WithoutTheRequestTheStreamIsTheSongsFramesByteForByte) {
    LiveClient client(station_->port(), "/live/1", false);
    ASSERT_TRUE(client.readAtLeast(frames_[0].size() + frames_[1].size() + 2000,
                                   Clock::now() + std::chrono::seconds(30)));
    ASSERT_NE(client.headEnd(), std::string::npos);
    const std::string audio = client.bytes().substr(client.headEnd() + 4);
    ASSERT_GT(audio.size(), frames_[0].size() + frames_[1].size()) << "a song change in the stream";
    size_t first = 0;
    const std::string expected = expectedAudio(audio, first);
    ASSERT_LT(first, 2u) << "the stream starts with neither song";
    EXPECT_TRUE(audio == expected) << "the bytes differ from the songs' frames";
    int bitrate = 0; // of the first song, as the library read it
    for (const Song& song : station_->library().songs()) {
        bitrate = song.path.filename() == paths_[first].filename() ? song.bitrateKbps : bitrate;
    }
    EXPECT_EQ(client.bytes().substr(0, client.headEnd() + 4),
              "ICY 200 OK\r\nicy-name: Pair\r\nicy-pub: 0\r\nicy-br: " + std::to_string(bitrate) +
                  "\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache\r\n\r\n");
}

// With "Icy-MetaData: 1": icy-metaint in the head, a block after every interval, the current
// title in the first one and each new title in the first block after its song has begun; the
// audio between the blocks is the same as without.
TEST_F(TitledStreamTest, WithTheRequestTitlesComeInBlocksAtEachSongChange) {
    LiveClient client(station_->port(), "/live/1");
    ASSERT_TRUE(client.readAtLeast(12 * (kInterval + 1) + 2000, Clock::now() + std::chrono::seconds(30)));
    ASSERT_NE(client.headEnd(), std::string::npos);
    const std::string head = client.bytes().substr(0, client.headEnd());
    EXPECT_NE(head.find("\r\nicy-metaint: " + std::to_string(kInterval) + "\r\n"), std::string::npos) << head;
    const IcyStream stream =
        demuxIcy(std::string_view(client.bytes()).substr(client.headEnd() + 4), kInterval);
    EXPECT_TRUE(stream.isWellFormed);
    size_t first = 0;
    const std::string expected = expectedAudio(stream.audio, first);
    ASSERT_LT(first, 2u);
    EXPECT_TRUE(stream.audio == expected) << "the audio between the blocks differs from the songs' frames";
    ASSERT_GE(stream.blocks.size(), 10u);

    // Where each song starts in the audio, and the block that must announce it.
    std::map<size_t, std::string> announced; // block offset -> title
    size_t start = 0;
    for (size_t i = first; start < stream.audio.size(); i = 1 - i) {
        const size_t blockAt = (start + kInterval - 1) / kInterval * kInterval;
        announced[std::max<size_t>(blockAt, kInterval)] =
            "StreamTitle='" + icyStreamTitle("Artist " + std::to_string(i), kTitles[i]) + "';";
        start += frames_[i].size();
    }
    for (const auto& [offset, text] : stream.blocks) {
        const auto it = announced.find(offset);
        EXPECT_EQ(text, it == announced.end() ? "" : it->second) << "block after " << offset << " bytes";
    }
}

TEST(IcyTitles, QuotesSemicolonsAndControlBytesCannotBreakTheField) {
    struct Case {
        std::string artist;
        std::string title;
        std::string expected;
    };
    const Case cases[] = {
        {"Ann", "First", "Ann - First"},
        {"", "Only a title", "Only a title"},
        {"Only an artist", "", "Only an artist"},
        {"O'Brien", "Rock'n'Roll", "O\u00b4Brien - Rock\u00b4n\u00b4Roll"},
        {"A", "x';StreamUrl='http://evil.example/';",
         "A - x\u00b4,StreamUrl=\u00b4http://evil.example/\u00b4,"},
        {"Line\r\nBreak", std::string("Nul\0Tab\t", 8), "Line  Break - Nul Tab "},
        {"\u00c9milie", "Caf\u00e9", "\u00c9milie - Caf\u00e9"},
    };
    for (const Case& c : cases) {
        const std::string text = icyStreamTitle(c.artist, c.title);
        EXPECT_EQ(text, c.expected) << c.title;
        EXPECT_EQ(text.find('\''), std::string::npos);
        EXPECT_EQ(text.find(';'), std::string::npos);
        const std::string block = icyTitleBlock(text);
        ASSERT_EQ(block.size(), 1 + static_cast<size_t>(static_cast<unsigned char>(block[0])) * 16);
        EXPECT_EQ(block.substr(1, 13 + text.size() + 2), "StreamTitle='" + text + "';");
    }
    // A title longer than a block holds is cut at a character, and the block stays whole.
    std::string longTitle;
    while (longTitle.size() < 5000) {
        longTitle += "\u00e9";
    }
    const std::string cut = icyStreamTitle("", longTitle);
    EXPECT_EQ(cut.size(), 4064u) << "4065 bytes hold no whole number of two-byte characters";
    EXPECT_EQ(icyTitleBlock(cut).size(), 1u + 255 * 16);
}

#ifdef ONDABAR_PLAY_EXE
// Our own player reads the titles of the station's live stream, quotes and all.
TEST_F(TitledStreamTest, OndabarPlayShowsTheStreamsTitles) {
    const std::string url = station_->baseUrl() + "/live/1";
    std::vector<std::string> events;
    for (size_t i = 0; i < 2; ++i) {
        events.push_back("{\"event\":\"streamTitle\",\"id\":\"" + url + "\",\"title\":\"" +
                         icyStreamTitle("Artist " + std::to_string(i), kTitles[i]) + "\",\"position\":");
    }
    const auto hasBoth = [&](const ondabar::testing::ProcessResult& progress) {
        return progress.out.find(events[0]) != std::string::npos &&
               progress.out.find(events[1]) != std::string::npos;
    };
    const ondabar::testing::ProcessResult result =
        ondabar::testing::runProcess({ONDABAR_PLAY_EXE, "--events", "jsonl", "--output", "null", url}, {},
                                     std::chrono::seconds(60), hasBoth);
    EXPECT_TRUE(hasBoth(result)) << events[0] << "\n" << events[1] << "\n" << result.out << result.err;
    EXPECT_FALSE(result.timedOut);
}
#endif

} // namespace
} // namespace ondabar::station
