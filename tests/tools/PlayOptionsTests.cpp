#include "tools/PlayOptions.h"
#include "tools/Terminal.h"

#include <gtest/gtest.h>

namespace ondabar::play {
namespace {

// The views do not own their text: pass string literals, which outlive the parse, not temporary
// strings.
std::vector<std::string_view> words(std::initializer_list<const char*> list) {
    return {list.begin(), list.end()};
}

TEST(PlayOptions, UsageErrors) {
    const std::initializer_list<const char*> cases[] = {
        {},
        {"--bogus", "a.mp3"},
        {"--output"},
        {"--output", "speaker", "a.mp3"},
        {"--fast", "a.mp3"},
        {"--fast", "--output", "pulse", "a.mp3"},
        {"--seek", "-1", "a.mp3"},
        {"--seek", "soon", "a.mp3"},
        {"--gain", "0:3", "a.mp3"},
        {"--eq", "100,1000", "--gain", "2:3", "a.mp3"},
        {"--eq", "100,,1000", "a.mp3"},
        {"--give-up-after", "0", "a.mp3"},
        {"--events", "json", "a.mp3"},
        {"a.mp3", "--record"},
        {"--record", "", "a.mp3"},
    };
    for (const auto& args : cases) {
        const ParseResult result = parsePlayOptions(words(args));
        EXPECT_FALSE(result.options.has_value()) << (args.size() ? *args.begin() : "(nothing)");
        EXPECT_FALSE(result.error.empty());
    }
}

TEST(PlayOptions, EverythingTogether) {
    const ParseResult result = parsePlayOptions(words({"--output",
                                                       "wav:/tmp/out.wav",
                                                       "--fast",
                                                       "--events",
                                                       "jsonl",
                                                       "--seek",
                                                       "1.5",
                                                       "--volume",
                                                       "0.5",
                                                       "--eq",
                                                       "100,1000,10000",
                                                       "--gain",
                                                       "1:12",
                                                       "--gain",
                                                       "0:-3",
                                                       "--mixer",
                                                       "--meter",
                                                       "--give-up-after",
                                                       "5",
                                                       "--record",
                                                       "/tmp/rec",
                                                       "http://host/a.mp3",
                                                       "b c.wav"}));
    ASSERT_TRUE(result.options) << result.error;
    const PlayOptions& o = *result.options;
    ASSERT_TRUE(o.output);
    EXPECT_EQ(o.output->device->name, "wav");
    EXPECT_EQ(o.output->path, "/tmp/out.wav");
    EXPECT_TRUE(o.output->fast);
    EXPECT_TRUE(o.fast && o.eventsJsonl && o.mixer && o.meter);
    EXPECT_EQ(o.seekSeconds, 1.5);
    EXPECT_EQ(o.volume, 0.5f);
    EXPECT_EQ(o.recordFolder, "/tmp/rec");
    EXPECT_EQ(o.eqBands, (std::vector<float>{100, 1000, 10000}));
    ASSERT_EQ(o.gainsDb.size(), 2u);
    EXPECT_EQ(o.gainsDb[0], (std::pair<int, float>{1, 12.0f}));
    EXPECT_EQ(o.giveUpAfterSeconds, 5);
    ASSERT_EQ(o.urls.size(), 2u);
    EXPECT_EQ(o.urls[0], "http://host/a.mp3");
    EXPECT_TRUE(o.urls[1].starts_with("file:///")) << o.urls[1];
    EXPECT_TRUE(o.urls[1].ends_with("/b%20c.wav")) << o.urls[1];
}

TEST(PlayOptions, PathsBecomeFileUrls) {
    // A bare # would begin a URL fragment and cut the path short; ü is escaped as its two UTF-8
    // bytes, C3 and BC.
    EXPECT_EQ(urlForArgument("/music/a#1 ü.mp3"), "file:///music/a%231%20%C3%BC.mp3");
    EXPECT_EQ(urlForArgument("/music/../music/x.mp3"), "file:///music/x.mp3");
    EXPECT_EQ(urlForArgument("file:///already/a.mp3"), "file:///already/a.mp3");
    EXPECT_EQ(urlForArgument("HTTPS://host/x"), "HTTPS://host/x");
}

// One network URL among files is enough for true, and the scheme is matched in either case.
TEST(PlayOptions, OnlyRunsWithAUrlBeyondFilesMayOpenHttp) {
    const struct {
        std::vector<std::string_view> args;
        bool mayOpenHttp;
    } cases[] = {
        {{"a.mp3", "/music/b.flac"}, false},
        {{"FILE:///music/a.mp3"}, false},
        {{"a.mp3", "http://host/b.mp3"}, true},
        {{"HTTPS://host/x"}, true},
        {{"icy://host/x"}, true},
    };
    for (const auto& c : cases) {
        const ParseResult parsed = parsePlayOptions(c.args);
        ASSERT_TRUE(parsed.options) << c.args.front();
        EXPECT_EQ(mayOpenHttp(*parsed.options), c.mayOpenHttp) << c.args.back();
    }
}

TEST(Terminal, KeysAndArrowSequences) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (const unsigned char c : std::string(" nq\x1b[D\x1b[Cx\x1bOC+=-"))
        if (auto key = decoder.feed(c))
            keys.push_back(*key);
    EXPECT_EQ(keys, (std::vector<Key>{Key::PauseResume, Key::Next, Key::Quit, Key::SeekBack, Key::SeekForward,
                                      Key::SeekForward, Key::VolumeUp, Key::VolumeUp, Key::VolumeDown}));
    EXPECT_EQ(formatClock(83.9), "01:23");
    EXPECT_EQ(formatClock(3725), "1:02:05");
    EXPECT_EQ(formatClock(-1), "--:--");
    EXPECT_EQ(levelBar(0, 10), "||||||||||");
    EXPECT_EQ(levelBar(-30, 10), "|||||.....");
    EXPECT_EQ(levelBar(-120, 4), "....");
    // The progress bar is drawn otherwise, so neither is taken for the other.
    EXPECT_EQ(progressBar(0, 10, 12), "[>         ]");
    EXPECT_EQ(progressBar(5, 10, 12), "[=====>    ]");
    EXPECT_EQ(progressBar(10, 10, 12), "[==========]");
    EXPECT_EQ(progressBar(12, 10, 12), "[==========]");
    EXPECT_EQ(progressBar(3, 0, 6), "[>   ]");
}

} // namespace
} // namespace ondabar::play
