// The titles streams give in their own tags: Vorbis comments (each chain of an Ogg stream) and
// ID3v2 tags (HLS packed audio, transport stream timed metadata).

#include "platform/audio/StreamTags.h"
#include "tests/platform/audio/ParserTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondabar::audio {
namespace {

std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}
std::string vorbisComment(const std::vector<std::string>& fields) {
    std::string out = le32(6) + "vendor" + le32(static_cast<uint32_t>(fields.size()));
    for (const auto& f : fields)
        out += le32(static_cast<uint32_t>(f.size())) + f;
    return out;
}
std::optional<std::string> fromComment(const std::string& bytes) {
    return titleFromVorbisComment(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(VorbisComment, GivesArtistAndTitleAsStreamsShowThem) {
    struct Case {
        std::vector<std::string> fields;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {{"TITLE=Song", "ARTIST=Band"}, "Band - Song"},
        {{"artist=Band", "title=Song", "ARTIST=Other", "TITLE=Later"}, "Band - Song"}, // the first of each
        {{"TITLE=Only the title"}, "Only the title"},
        {{"ARTIST=Only the artist", "ALBUM=x"}, "Only the artist"},
        {{"ENCODER=oggenc", "NOEQUALS"}, ""}, // names neither: clears
        {{"TITLE=K\xc3\xbcnstlerin = Sch\xc3\xb6n"}, "K\xc3\xbcnstlerin = Sch\xc3\xb6n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromComment(vorbisComment(c.fields)), c.title) << ::testing::PrintToString(c.fields);
    // Lengths past the end of the packet are not a comment structure.
    std::string truncated = vorbisComment({"TITLE=Song"});
    truncated.resize(truncated.size() - 2);
    EXPECT_EQ(fromComment(truncated), std::nullopt);
    EXPECT_EQ(fromComment(le32(1000) + "abc" + le32(0)), std::nullopt);
    EXPECT_EQ(fromComment(vorbisComment({}).substr(0, 12) + le32(5)), std::nullopt);
}

// An ID3v2 tag of `version` (2, 3 or 4) holding `frames` (id and body).
std::string synchsafe(size_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}
struct Frame {
    std::string id;
    std::string body;
    uint8_t formatFlags = 0;
};
std::string id3(int version, const std::vector<Frame>& frames, uint8_t flags = 0) {
    std::string body;
    for (const auto& f : frames) {
        body += f.id;
        const size_t n = f.body.size();
        if (version == 2) {
            body += std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        } else {
            body += version == 4 ? synchsafe(n)
                                 : std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                               static_cast<char>(n >> 8), static_cast<char>(n)};
            body += std::string{'\0', static_cast<char>(f.formatFlags)};
        }
        body += f.body;
    }
    body += std::string(7, '\0'); // padding
    if (flags & 0x80) {
        // Unsynchronisation of the whole tag (2.3): a 0x00 after every 0xFF.
        std::string unsynchronised;
        for (const char c : body) {
            unsynchronised += c;
            if (static_cast<uint8_t>(c) == 0xFF)
                unsynchronised += '\0';
        }
        body = unsynchronised;
    }
    return std::string("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
           synchsafe(body.size()) + body;
}
std::optional<std::string> fromId3(const std::string& bytes) {
    return titleFromId3Tag(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Id3Tag, GivesArtistAndTitleFromItsTextFramesInEveryEncoding) {
    const std::string utf16Bom = std::string("\x01\xFF\xFE", 3) + std::string("K\0\xfc\0n\0", 6) +
                                 std::string("\x3d\xd8\x01\xde", 4) + std::string("\0\0", 2); // "Kün😁"
    struct Case {
        const char* name;
        std::string tag;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"2.3 Latin-1", id3(3, {{"TPE1", std::string("\0Se\xf1or", 6)}, {"TIT2", std::string("\0Song", 5)}}),
         "Se\xc3\xb1or - Song"},
        {"2.4 UTF-8, title only",
         id3(4, {{"TIT2", "\x03"
                          "Caf\xc3\xa9"}}),
         "Caf\xc3\xa9"},
        {"2.4 UTF-16 with BOM", id3(4, {{"TPE1", utf16Bom}}), "K\xc3\xbcn\xf0\x9f\x98\x81"},
        {"2.4 UTF-16BE", id3(4, {{"TIT2", std::string("\x02\0A\0B", 5)}}), "AB"},
        {"2.2", id3(2, {{"TT2", std::string("\0Old", 4)}, {"TP1", std::string("\0Tag", 4)}}), "Tag - Old"},
        {"a timestamp only",
         id3(4, {{"PRIV", "com.apple.streaming.transportStreamTimestamp" + std::string(9, '\0')}}),
         std::nullopt},
        // 2.4 frame flags: a data length indicator is skipped, a compressed frame left alone.
        {"2.4 length indicator", id3(4, {{"TIT2", std::string("\0\0\0\x05\0Song", 9), 0x01}}), "Song"},
        {"2.4 compressed", id3(4, {{"TIT2", "\0xxxx", 0x08}, {"TPE1", std::string("\0Band", 5)}}), "Band"},
        // 2.3 unsynchronisation of the whole tag: 0xFF 0x00 stands for 0xFF (Latin-1 "ÿ").
        {"2.3 unsynchronised",
         id3(3,
             {{"TIT2", std::string("\0a\xff"
                                   "b",
                                   4)}},
             0x80),
         "a\xc3\xbf"
         "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromId3(c.tag), c.title) << c.name;
    // A frame that claims more than the tag holds ends the walk; the frames before it count.
    std::string cut = id3(3, {{"TIT2", std::string("\0Song", 5)}, {"TPE1", std::string("\0Band", 5)}});
    cut[10 + 10 + 5 + 7] = 0x7F;
    EXPECT_EQ(fromId3(cut), "Song");
    EXPECT_EQ(fromId3("ID3\x04"), std::nullopt);
    EXPECT_EQ(fromId3(std::string("ID3\x05\0\0\0\0\0\x01x", 11)), std::nullopt) << "an unknown version";
}

// Every chain of an Ogg stream names its title before its packets: Vorbis, then Opus, then an
// untagged Vorbis stream that clears it; the same in any chunking.
TEST(ChainedOggTitles, EachChainNamesItsTitleBeforeItsPackets) {
    const auto bytes = test::readFixture("ogg-chained-tagged.ogg");
    ASSERT_FALSE(bytes.empty());
    for (const size_t chunk : {size_t{0}, size_t{1000}, size_t{7}}) {
        SCOPED_TRACE(chunk);
        test::StreamRecorder recorder(kFileTypeOgg);
        ASSERT_EQ(recorder.feed(bytes, chunk), kAudioOK);
        std::vector<std::string> titles;
        std::vector<size_t> formatsAt;
        for (size_t i = 0; i < recorder.events.size(); ++i) {
            const auto& e = recorder.events[i];
            if (e.propertyId == kStreamPropertyDataFormat)
                formatsAt.push_back(e.packetsBefore);
            if (e.propertyId != kStreamPropertyStreamTitle)
                continue;
            ASSERT_FALSE(e.value.empty());
            EXPECT_EQ(e.value.back(), 0) << "NUL-terminated";
            titles.emplace_back(e.value.begin(), e.value.end() - 1);
            // The chain's cookie and format follow at once: nothing of the new chain came before.
            ASSERT_LT(i + 2, recorder.events.size());
            EXPECT_EQ(recorder.events[i + 1].propertyId, kStreamPropertyMagicCookieData);
            EXPECT_EQ(recorder.events[i + 1].packetsBefore, e.packetsBefore);
        }
        EXPECT_EQ(titles,
                  (std::vector<std::string>{"First Artist - Uno", "Zweite K\xc3\xbcnstlerin - Zwei", ""}));
        ASSERT_EQ(formatsAt.size(), 3u);
        EXPECT_GT(formatsAt[1], formatsAt[0]);
        EXPECT_GT(formatsAt[2], formatsAt[1]);
    }
}

} // namespace
} // namespace ondabar::audio
