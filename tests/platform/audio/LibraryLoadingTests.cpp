// The codec framework and the resampler are opened only when a stream needs them: a process that
// decodes MPEG audio at 44.1 kHz maps neither, another rate brings in only the resampler, and a
// missing codec library fails the converter's creation with a log line. Each case runs in a
// fresh child process, whose mappings are its own.

#include "DecodeHarness.h"
#include "platform/Log.h"
#include "platform/audio/LibavLibrary.h"
#include "tests/common/ProcessMaps.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace ondabar::audio {
namespace {

using testing::mapped;

size_t decodeFixture(const char* file, uint32_t hint) {
    test::DecodeHarness harness(hint);
    if (harness.feed(test::readFileBytes(test::fixturePath(file))) != kAudioOK)
        return 0;
    return harness.pcm.size() / 2;
}

// Exits the child with a line saying what went wrong.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        std::fflush(stderr);
        _exit(1);
    }
}

class LibraryLoading : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LibraryLoading, EachLibraryIsMappedOnlyOnceAStreamNeedsIt) {
    EXPECT_EXIT(
        {
            check(!mapped("libavcodec") && !mapped("libavutil") && !mapped("libswresample"),
                  "nothing links the codec framework");
            check(decodeFixture("mp3-cbr-id3.mp3", kFileTypeMP3) > 44100, "a 44.1 kHz MP3 decodes");
            check(!mapped("libavcodec") && !mapped("libsoxr"), "a 44.1 kHz MP3 needs neither library");
            check(decodeFixture("mp3-mpeg2.mp3", kFileTypeMP3) > 44100, "a 22.05 kHz MP3 decodes");
            check(mapped("libsoxr"), "another rate opens the resampler");
            check(!mapped("libavcodec"), "MPEG audio at any rate needs no codec framework");
            check(decodeFixture("adts-aac.aac", kFileTypeADTS) > 44100, "AAC decodes");
            check(mapped("libavcodec") && mapped("libswresample"), "AAC opens the codec framework");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryLoading, MissingCodecLibrariesFailTheConverterWithALogLine) {
    EXPECT_EXIT(
        {
            overrideLibavSonames(
                {"libavutil.so.0-absent", "libswresample.so.0-absent", "libavcodec.so.0-absent"});
            std::string logged;
            setLogObserver([&](std::string_view line) { logged += std::string(line) + "\n"; });
            AudioStreamBasicDescription aac{};
            aac.mFormatID = kFormatMPEG4AAC;
            aac.mSampleRate = 44100;
            aac.mChannelsPerFrame = 2;
            std::unique_ptr<AudioConverter> converter;
            check(AudioConverter::create(aac, canonicalAudioStreamBasicDescription, converter) ==
                      kConverterDecoderMissingStatus,
                  "creation fails with the missing-decoder status");
            check(converter == nullptr, "no converter is made");
            check(logged.find("needs libavcodec") != std::string::npos &&
                      logged.find("libavutil.so.0-absent") != std::string::npos,
                  "the log line names the library that cannot be loaded");
            // MPEG audio does not depend on those libraries.
            check(decodeFixture("mp3-cbr-id3.mp3", kFileTypeMP3) > 44100, "MP3 still decodes");
            setLogObserver({});
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace ondabar::audio
