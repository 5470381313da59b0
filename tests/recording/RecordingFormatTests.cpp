// What a stream records as, the ADTS headers written for raw AAC, and the names of recorded files.

#include "platform/audio/AdtsParser.h"
#include "recording/RecordingFormat.h"
#include "recording/RecordingNames.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondabar::recording {
namespace {

struct NameCase {
    const char* text;
    const char* expected;
};

TEST(RecordingNames, AreSafeForFileSystems) {
    const NameCase cases[] = {
        {"Artist - Title", "Artist - Title"},
        {"AC/DC - Back in Black", "AC-DC - Back in Black"},
        {"../../etc/passwd", "-..-etc-passwd"},
        {".hidden", "hidden"},
        {"  . Lead and trail .  ", "Lead and trail"},
        {"Tab\there\nand\x01"
         "controls",
         "Tab here and controls"},
        {"What? \"Yes\": <a|b> *", "What_ _Yes__ _a-b_ _"},
        {"Caf\xc3\xa9 \xe2\x80\x93 Na\xc3\xafve", "Caf\xc3\xa9 \xe2\x80\x93 Na\xc3\xafve"},
        {"bad \xff\xfe utf8", "bad utf8"},
        {"c1 \xc2\x85 control", "c1 control"},
        {"", "Recording"},
        {"...", "Recording"},
        {"/", "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safeBaseName(c.text), c.expected) << c.text;
}

TEST(RecordingNames, LongNamesAreCutBetweenCharacters) {
    std::string text;
    for (int i = 0; i < 150; ++i)
        text += "\xc3\xa9"; // two bytes each: 300 bytes
    const std::string name = safeBaseName(text);
    EXPECT_LE(name.size(), kMaxBaseNameBytes);
    EXPECT_EQ(name.size() % 2, 0u);
    EXPECT_EQ(name, text.substr(0, name.size()));
    // With every mark the whole file name stays within the 255 bytes of a name.
    EXPECT_LE(finishedFileName(name, true, 999, "mp3").size() + std::string(kPartSuffix).size(), 255u);
}

TEST(RecordingNames, FinishedNamesCarryTheMarks) {
    EXPECT_EQ(finishedFileName("A - B", false, 1, "mp3"), "A - B.mp3");
    EXPECT_EQ(finishedFileName("A - B", true, 1, "aac"), "A - B (partial).aac");
    EXPECT_EQ(finishedFileName("A - B", false, 3, "mp3"), "A - B (3).mp3");
    EXPECT_EQ(finishedFileName("A - B", true, 2, "mp3"), "A - B (partial) (2).mp3");
    EXPECT_EQ(splitArtistAndTitle("Artist - Song - Remix"),
              std::make_pair(std::string("Artist"), std::string("Song - Remix")));
    EXPECT_EQ(splitArtistAndTitle("Just a title"),
              std::make_pair(std::string(), std::string("Just a title")));
    EXPECT_EQ(splitArtistAndTitle(" - lead"), std::make_pair(std::string(), std::string(" - lead")));
}

struct AscCase {
    const char* what;
    std::vector<uint8_t> config;
    std::optional<AdtsConfig> expected;
};

TEST(RecordingFormat, AdtsFieldsComeFromTheAudioSpecificConfig) {
    const AscCase cases[] = {
        {"AAC-LC 44.1 kHz stereo", {0x12, 0x10}, AdtsConfig{1, 4, 2}},
        {"AAC-LC 48 kHz mono", {0x11, 0x88}, AdtsConfig{1, 3, 1}},
        // SBR (5) at 24 kHz core, stereo, extension at 48 kHz, core object type 2.
        {"HE-AAC with explicit SBR", {0x2B, 0x11, 0x88}, AdtsConfig{1, 6, 2}},
        {"an explicit sampling rate", {0x17, 0x80, 0x00, 0x00, 0x00}, std::nullopt},
        {"channel configuration 0", {0x12, 0x00}, std::nullopt},
        {"object type 23 (ER AAC LD)", {0xB9, 0x90}, std::nullopt},
        {"too short", {0x12}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adtsConfigFromAudioSpecificConfig(c.config), c.expected) << c.what;
}

TEST(RecordingFormat, AdtsHeadersDescribeTheirFrames) {
    const AdtsConfig config{1, 4, 2};
    for (const uint32_t payload : {1u, 371u, kMaxAdtsPayloadBytes}) {
        const auto header = adtsHeader(config, payload);
        audio::SyncFrameHeader decoded;
        ASSERT_TRUE(audio::AdtsParser::decodeAdtsHeader(header.data(), decoded)) << payload;
        EXPECT_EQ(decoded.frameBytes, payload + 7);
        EXPECT_EQ(decoded.sampleRate, 44100u);
        EXPECT_EQ(decoded.channels, 2u);
        std::vector<uint8_t> frame(header.begin(), header.end());
        frame.resize(payload + 7);
        EXPECT_TRUE(isAdtsFrame(frame));
        frame.push_back(0);
        EXPECT_FALSE(isAdtsFrame(frame)) << "a frame one byte longer than its header says";
    }
    EXPECT_FALSE(isAdtsFrame(std::vector<uint8_t>{0x21, 0x10, 0x05, 0x00, 0x00, 0x00, 0x00}));
}

TEST(RecordingFormat, OnlyCodecsThatAreFilesOfTheirOwnAreRecorded) {
    auto formatOf = [](uint32_t id, double rate = 44100, uint32_t channels = 2) {
        audio::AudioStreamBasicDescription f{};
        f.mFormatID = id;
        f.mSampleRate = rate;
        f.mChannelsPerFrame = channels;
        return f;
    };
    const std::vector<uint8_t> none;
    std::string why;
    EXPECT_EQ(
        recordingFormatFor(formatOf(audio::kFormatMPEGLayer3), audio::kFileTypeMP3, none, &why)->extension,
        "mp3");
    EXPECT_TRUE(recordingFormatFor(formatOf(audio::kFormatMPEGLayer3), 0, none, &why)->takesId3Tags);
    EXPECT_EQ(recordingFormatFor(formatOf(audio::kFormatMPEGLayer2), 0, none, &why)->extension, "mp2");
    EXPECT_EQ(recordingFormatFor(formatOf(audio::kFormatAC3), 0, none, &why)->extension, "ac3");
    // AAC from an MP4 with its configuration, and without one (derived from the format).
    const auto aac = recordingFormatFor(formatOf(audio::kFormatMPEG4AAC, 48000, 1), audio::kFileTypeM4A,
                                        std::vector<uint8_t>{0x11, 0x88}, &why);
    ASSERT_TRUE(aac);
    EXPECT_EQ(aac->extension, "aac");
    EXPECT_EQ(aac->adts, (AdtsConfig{1, 3, 1}));
    EXPECT_EQ(recordingFormatFor(formatOf(audio::kFormatMPEG4AAC), audio::kFileTypeADTS, none, &why)->adts,
              (AdtsConfig{1, 4, 2}));
    for (const uint32_t id : {audio::kFormatVorbis, audio::kFormatOpus, audio::kFormatFLAC,
                              audio::kFormatALAC, audio::kFormatLinearPCM}) {
        why.clear();
        EXPECT_FALSE(recordingFormatFor(formatOf(id), 0, none, &why)) << audio::fourCCText(id);
        EXPECT_NE(why.find("without re-encoding"), std::string::npos) << why;
    }
}

} // namespace
} // namespace ondabar::recording
