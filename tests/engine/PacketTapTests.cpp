// The player's packet tap with a real ICY stream from the fault server: the packets are the
// stream's MP3 frames back to back with the metadata taken out, and each title comes between the
// frames where its audio begins (the read that brought its block is parsed up to its place first).

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace ondabar {
namespace {

using namespace std::chrono_literals;

// Records what the tap hears: the bytes of the packets, and after how many of them each title came.
class TapLog : public RPLPacketTap {
public:
    void tapStreamBegan(const RPLQueueItemId&, bool atStart) override {
        add("began " + std::to_string(atStart));
    }
    void tapFormat(const audio::AudioStreamBasicDescription& format, uint32_t,
                   std::span<const uint8_t>) override {
        add("format " + audio::fourCCText(format.mFormatID));
    }
    void tapPackets(std::span<const uint8_t> bytes, uint32_t,
                    const audio::AudioStreamPacketDescription*) override {
        std::lock_guard lock(mutex_);
        packets_.append(bytes.begin(), bytes.end());
    }
    void tapTitle(const std::string& title) override {
        std::lock_guard lock(mutex_);
        titles_.emplace_back(title, packets_.size());
    }
    void tapStreamEnded(bool complete) override { add("ended " + std::to_string(complete)); }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::vector<std::pair<std::string, size_t>> titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
    }

private:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::string packets_;
    std::vector<std::pair<std::string, size_t>> titles_;
};

// `audio` with a metadata block after every `interval` bytes: a title where `texts` names one,
// else an empty block.
std::string interleave(const std::string& audio, size_t interval,
                       const std::map<size_t, std::string>& texts) {
    std::string wire;
    for (size_t at = 0, block = 0; at < audio.size(); at += interval, ++block) {
        wire += audio.substr(at, interval);
        if (at + interval > audio.size())
            break;
        const auto text = texts.find(block);
        if (text == texts.end()) {
            wire += '\0';
            continue;
        }
        std::string meta = "StreamTitle='" + text->second + "';";
        meta.resize((meta.size() + 15) / 16 * 16, '\0');
        wire += static_cast<char>(meta.size() / 16);
        wire += meta;
    }
    return wire;
}

TEST(PacketTap, TitlesComeWhereTheirAudioBeginsBetweenTheStreamsOwnFrames) {
    const char* root = std::getenv("ONDABAR_SOURCE_DIR");
    const std::filesystem::path tree =
        root ? std::filesystem::path(root)
             : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const auto file = testing::readFile((tree / "tests/fixtures/mp3-cbr-noxing.mp3").string());
    const std::string audio(file.begin(), file.end()); // 216-byte frames from its first byte
    constexpr size_t kInterval = 2000;
    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto live = test::Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg",
                                    interleave(audio, kInterval, {{0, "First - One"}, {3, "Second - Two"}}));
    live.headers.emplace_back("icy-metaint", std::to_string(kInterval));
    live.framing = test::BodyFraming::kContentLength;
    server.add("/live", live);

    testing::MainThread main;
    testing::RecordingPlayerDelegate delegate;
    auto player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
    player->setDelegate(&delegate);
    auto tap = std::make_shared<TapLog>();
    player->setPacketTap(tap);
    player->play(server.url("/live"));
    // A live stream that ends is taken up again, from its start here: the first pass is checked.
    ASSERT_TRUE(testing::eventually([&] { return tap->packets().size() >= audio.size(); }, 30s));

    EXPECT_EQ(tap->packets().substr(0, audio.size()), audio)
        << "the stream's own frames, the metadata taken out";
    const auto titles = tap->titles();
    ASSERT_GE(titles.size(), 2u);
    // Each between the frames around where its audio begins: after every frame that ends before
    // it, before every frame that begins after it. A response's first block names what its audio
    // has been from its start; a later one, the audio after it.
    const std::pair<std::string, size_t> where[] = {{"First - One", 0}, {"Second - Two", 4 * kInterval}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(where[i].first);
        EXPECT_EQ(titles[i].first, where[i].first);
        EXPECT_LE(titles[i].second, where[i].second);
        EXPECT_GT(titles[i].second + 216, where[i].second);
        EXPECT_EQ(titles[i].second % 216, 0u) << "between two frames";
    }
    const auto events = tap->events();
    EXPECT_EQ(events.front(), "began 0") << "an ICY stream is joined as it plays";
    EXPECT_EQ(events[1], "format .mp3");

    player->setPacketTap(nullptr);
    player->dispose();
    player->setDelegate(nullptr);
    main.loop().sync([] {});
}

} // namespace
} // namespace ondabar
