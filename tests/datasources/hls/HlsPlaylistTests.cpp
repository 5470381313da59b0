// HLS playlists: URI resolution, master and media playlists with every tag we act on, the
// variant choice, and malformed or oversized playlists refused with where and what.

#include "datasources/hls/HlsPlaylist.h"
#include "datasources/hls/HlsUrl.h"

#include <gtest/gtest.h>

namespace ondabar::hls {
namespace {

constexpr const char* kBase = "https://radio.example/live/hi/index.m3u8?token=abc";

TEST(HlsUrl, ResolvesReferencesAgainstThePlaylist) {
    struct Case {
        const char* reference;
        const char* expected;
    };
    for (const Case& c : {
             Case{"seg1.ts", "https://radio.example/live/hi/seg1.ts"},
             Case{"../lo/index.m3u8", "https://radio.example/live/lo/index.m3u8"},
             Case{"./a/./b/../c.aac", "https://radio.example/live/hi/a/c.aac"},
             Case{"/keys/k1?x=1", "https://radio.example/keys/k1?x=1"},
             Case{"//cdn.example/s.ts", "https://cdn.example/s.ts"},
             Case{"http://other.example/x.ts", "http://other.example/x.ts"},
             Case{"?token=new", "https://radio.example/live/hi/index.m3u8?token=new"},
             Case{"../../../../up.ts", "https://radio.example/up.ts"},
         })
        EXPECT_EQ(resolveUrl(kBase, c.reference), c.expected) << c.reference;
    EXPECT_EQ(resolveUrl("http://h.example", "s.ts"), "http://h.example/s.ts");
    EXPECT_EQ(urlPath("http://h.example/a/b.m3u8?q=1#f"), "/a/b.m3u8");
}

TEST(HlsPlaylist, RecognisesHlsTextButNotPlainM3u) {
    EXPECT_TRUE(isHLSPlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n"));
    EXPECT_TRUE(isHLSPlaylist("\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv.m3u8\r\n"));
    EXPECT_FALSE(isHLSPlaylist("#EXTM3U\n#EXTINF:-1,Radio\nhttp://radio.example/stream\n"));
    EXPECT_FALSE(isHLSPlaylist("[playlist]\nFile1=http://x\n"));
    EXPECT_FALSE(isHLSPlaylist("<html>#EXTM3U\n#EXT-X-VERSION:3</html>"));
}

TEST(HlsPlaylist, MasterPlaylistVariantsAndAudioRenditions) {
    const auto parsed =
        parsePlaylist("#EXTM3U\n"
                      "#EXT-X-VERSION:4\n"
                      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\","
                      "DEFAULT=YES,AUTOSELECT=YES,URI=\"audio/en.m3u8\"\n"
                      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"en\",URI=\"s.m3u8\"\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\","
                      "RESOLUTION=1280x720,AUDIO=\"aud\"\n"
                      "video/720.m3u8\n"
                      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"iframes.m3u8\"\n"
                      "#EXT-X-FUTURE-TAG:WHATEVER\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\n"
                      "aac64.m3u8\n",
                      kBase);
    ASSERT_TRUE(std::holds_alternative<MasterPlaylist>(parsed));
    const auto& master = std::get<MasterPlaylist>(parsed);
    ASSERT_EQ(master.variants.size(), 2u);
    EXPECT_EQ(master.variants[0].uri, "https://radio.example/live/hi/video/720.m3u8");
    EXPECT_EQ(master.variants[0].codecs, (std::vector<std::string>{"avc1.4d401f", "mp4a.40.2"}));
    EXPECT_EQ(master.variants[0].audioGroup, "aud");
    EXPECT_EQ(master.variants[1].bandwidth, 64000u);
    ASSERT_EQ(master.audioRenditions.size(), 1u);
    EXPECT_EQ(master.audioRenditions[0].uri, "https://radio.example/live/hi/audio/en.m3u8");
    EXPECT_TRUE(master.audioRenditions[0].isDefault);
}

struct ChoiceCase {
    const char* name;
    const char* text;
    const char* expected; // empty: nothing playable
};

class HlsVariantChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(HlsVariantChoice, PicksThePlayableAudio) {
    const auto parsed = parsePlaylist(GetParam().text, "http://h.example/m.m3u8");
    ASSERT_TRUE(std::holds_alternative<MasterPlaylist>(parsed));
    const auto choice = chooseVariant(std::get<MasterPlaylist>(parsed));
    if (std::string(GetParam().expected).empty()) {
        EXPECT_FALSE(choice.has_value());
        return;
    }
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->mediaPlaylistUrl, std::string("http://h.example/") + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HlsVariantChoice,
    ::testing::Values(
        ChoiceCase{"lowestBandwidth",
                   "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nhi.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=48000,CODECS=\"mp4a.40.2\"\nlo.m3u8\n",
                   "lo.m3u8"},
        ChoiceCase{"audioOnlyBeforeCheaperVideo",
                   "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=40000,CODECS=\"avc1.42e00a,mp4a.40.2\"\nv.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\na.m3u8\n",
                   "a.m3u8"},
        ChoiceCase{"unsupportedCodecSkipped",
                   "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=32000,CODECS=\"ec-3\"\neac3.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.34\"\nmp3.m3u8\n",
                   "mp3.m3u8"},
        ChoiceCase{
            "noCodecsListed",
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=90000\nx.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=50000\ny.m3u8\n",
            "y.m3u8"},
        ChoiceCase{
            "renditionPlaylist",
            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"alt.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES,URI=\"main.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.42e00a,mp4a.40.2\",AUDIO=\"a\"\nv.m3u8\n",
            "main.m3u8"},
        ChoiceCase{"nothingPlayable",
                   "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.42e00a\"\nv.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=2,CODECS=\"opus\"\no.m3u8\n",
                   ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(HlsPlaylist, LiveMediaPlaylistWithKeysMapsRangesAndDiscontinuities) {
    const auto parsed =
        parsePlaylist("#EXTM3U\n"
                      "#EXT-X-VERSION:7\n"
                      "#EXT-X-TARGETDURATION:2\n"
                      "#EXT-X-MEDIA-SEQUENCE:41\n"
                      "#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
                      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.key\",IV=0x000102030405060708090a0b0c0d0e0f\n"
                      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
                      "#EXTINF:2.000,title, with a comma\n"
                      "#EXT-X-BYTERANGE:1000@720\n"
                      "all.mp4\n"
                      "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n"
                      "#EXTINF:1.5,\n"
                      "#EXT-X-BYTERANGE:800\n"
                      "all.mp4\n"
                      "#EXT-X-KEY:METHOD=NONE\n"
                      "#EXT-X-DISCONTINUITY\n"
                      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.vendor\"\n"
                      "#EXTINF:2,\n"
                      "next.mp4\n"
                      "#EXT-X-GAP\n"
                      "#EXTINF:2,\n"
                      "missing.mp4\n",
                      kBase);
    ASSERT_TRUE(std::holds_alternative<MediaPlaylist>(parsed)) << std::get<ParseError>(parsed).message;
    const auto& media = std::get<MediaPlaylist>(parsed);
    EXPECT_EQ(media.type, MediaPlaylist::Type::Live);
    EXPECT_FALSE(media.isFinite());
    EXPECT_EQ(media.targetDurationSeconds, 2.0);
    EXPECT_EQ(media.discontinuitySequence, 3);
    ASSERT_EQ(media.segments.size(), 4u);
    const auto& first = media.segments[0];
    EXPECT_EQ(first.sequence, 41);
    EXPECT_EQ(first.uri, "https://radio.example/live/hi/all.mp4");
    ASSERT_TRUE(first.range);
    EXPECT_EQ(first.range->offset, 720);
    EXPECT_EQ(first.range->length, 1000);
    ASSERT_TRUE(first.key);
    EXPECT_EQ(first.key->method, Key::Method::Aes128);
    EXPECT_EQ(first.key->uri, "https://radio.example/live/hi/k1.key");
    EXPECT_EQ((*first.key->iv)[0], 0x00);
    EXPECT_EQ((*first.key->iv)[15], 0x0f);
    ASSERT_TRUE(first.map);
    EXPECT_EQ(first.map->range->length, 720);
    EXPECT_EQ(first.map->key, first.key); // the key in force at the map tag
    const auto& second = media.segments[1];
    EXPECT_EQ(second.sequence, 42);
    EXPECT_EQ(second.durationSeconds, 1.5);
    EXPECT_EQ(second.range->offset, 1720); // follows the previous range
    const auto& third = media.segments[2];
    EXPECT_TRUE(third.discontinuity);
    EXPECT_FALSE(third.key); // NONE, and the foreign key format is not ours
    EXPECT_FALSE(media.segments[1].discontinuity);
    EXPECT_TRUE(media.segments[3].gap);
    EXPECT_DOUBLE_EQ(media.totalDurationSeconds(), 7.5);
}

TEST(HlsPlaylist, VodAndEventPlaylists) {
    const auto vod =
        parsePlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                      "#EXTINF:9.5,\na.aac\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:3,\nb.aac\n"
                      "#EXT-X-ENDLIST\n",
                      kBase);
    ASSERT_TRUE(std::holds_alternative<MediaPlaylist>(vod));
    EXPECT_TRUE(std::get<MediaPlaylist>(vod).isFinite());
    EXPECT_FALSE(std::get<MediaPlaylist>(vod).segments[1].key->iv); // from the sequence number
    const auto event = parsePlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:EVENT\n", kBase);
    ASSERT_TRUE(std::holds_alternative<MediaPlaylist>(event));
    EXPECT_EQ(std::get<MediaPlaylist>(event).type, MediaPlaylist::Type::Event);
    EXPECT_FALSE(std::get<MediaPlaylist>(event).isFinite());
    EXPECT_TRUE(std::get<MediaPlaylist>(event).segments.empty()); // nothing yet: not an error
}

struct MalformedCase {
    const char* name;
    std::string text;
    size_t line;
    const char* message;
};

class HlsMalformedPlaylist : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(HlsMalformedPlaylist, IsRefusedWithWhereAndWhat) {
    const auto parsed = parsePlaylist(GetParam().text, kBase);
    ASSERT_TRUE(std::holds_alternative<ParseError>(parsed));
    const auto& error = std::get<ParseError>(parsed);
    EXPECT_EQ(error.line, GetParam().line) << error.message;
    EXPECT_NE(error.message.find(GetParam().message), std::string::npos) << error.message;
}

std::string manySegments(size_t count) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (size_t i = 0; i < count; ++i)
        text += "#EXTINF:1,\ns.ts\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HlsMalformedPlaylist,
    ::testing::Values(
        MalformedCase{"notM3u", "<html>\n", 1, "#EXTM3U"},
        MalformedCase{"noTargetDuration", "#EXTM3U\n#EXTINF:2,\na.ts\n", 0, "TARGETDURATION"},
        MalformedCase{"badDuration", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:abc,\na.ts\n", 3, "duration"},
        MalformedCase{"negativeDuration", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:-1,\na.ts\n", 3,
                      "duration"},
        MalformedCase{"uriWithoutExtinf", "#EXTM3U\n#EXT-X-TARGETDURATION:2\na.ts\n", 3,
                      "without a preceding"},
        MalformedCase{"extinfAtEnd", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n", 3, "at the end"},
        MalformedCase{"rangeWithoutOffsetFirst",
                      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXT-X-BYTERANGE:10\na.ts\n", 5,
                      "BYTERANGE"},
        MalformedCase{"unterminatedQuote",
                      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\n", 3,
                      "unterminated"},
        MalformedCase{"keyWithoutUri", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128\n", 3,
                      "URI"},
        MalformedCase{"badIv",
                      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n", 3,
                      "IV"},
        MalformedCase{"mixed", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", 0,
                      "mixes"},
        MalformedCase{"streamInfWithoutBandwidth",
                      "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2\"\nv.m3u8\n", 2, "BANDWIDTH"},
        MalformedCase{"finishedButEmpty", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n", 0,
                      "no segments"},
        MalformedCase{"sequenceAfterSegments",
                      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXT-X-MEDIA-SEQUENCE:5\n", 5,
                      "after"},
        MalformedCase{"tooManySegments", manySegments(kMaxPlaylistEntries + 1), 2 * kMaxPlaylistEntries + 4,
                      "entries"},
        MalformedCase{"longLine", "#EXTM3U\n#" + std::string(kMaxLineBytes + 1, 'x') + "\n", 2, "longer"},
        MalformedCase{"tooLarge", std::string("#EXTM3U\n") + std::string(kMaxPlaylistBytes, '\n'), 0,
                      "larger"}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace ondabar::hls
