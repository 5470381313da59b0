/*
 * Generates small and default demo libraries in temporary folders and checks what ends up on disk.
 * The first test calls the generator directly and compares whole files byte for byte. The other
 * two go through the cached entry point, which puts the library in a "demo" folder and returns its
 * path. One scans that folder as a station library and has ffprobe and ffmpeg judge the songs, and
 * the other damages the folder and expects it back unchanged. That last check rests on the first:
 * a rebuild can only be compared with the original because equal options give equal bytes.
 */
#include "StationTestSupport.h"
#include "station/DemoLibrary.h"
#include "station/MusicLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace ondabar::station {
namespace {

// Two channels of two songs of 2 to 3 seconds keep generation quick. Everything but the seed is
// fixed, so two calls with the same seed give equal options and two seeds differ in nothing else.
DemoOptions smallDemo(uint64_t seed) {
    DemoOptions options;
    options.seed = seed;
    options.channelCount = 2;
    options.songsPerChannel = 2;
    options.minSongSeconds = 2;
    options.maxSongSeconds = 3;
    return options;
}

// Maps each regular file to its full contents. The keys are relative to the folder, so libraries
// generated in different places can be compared directly.
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(folder).string()] = test::readFile(entry.path());
        }
    }
    return files;
}

TEST(DemoLibrary, TheSameSeedGivesTheSameBytesAndAnotherSeedOtherMusic) {
    test::TempFolder folder;
    std::string error;
    ASSERT_TRUE(generateDemoLibrary(folder.path() / "a", smallDemo(42), &error)) << error;
    ASSERT_TRUE(generateDemoLibrary(folder.path() / "b", smallDemo(42), &error)) << error;
    ASSERT_TRUE(generateDemoLibrary(folder.path() / "c", smallDemo(43), &error)) << error;
    const auto a = filesUnder(folder.path() / "a");
    const auto b = filesUnder(folder.path() / "b");
    const auto c = filesUnder(folder.path() / "c");
    // With two channels of two songs this is 2 * (2 + 1) + 1 = 7 files.
    EXPECT_EQ(a.size(), 2u * (2u + 1u) + 1u) << "songs, a cover per channel, and the marker";
    ASSERT_EQ(a.size(), b.size());
    // Since the sizes are equal, finding each name of a in b shows that both hold the same names.
    // The ASSERT also keeps b.at from throwing on a missing name.
    for (const auto& [name, bytes] : a) {
        ASSERT_TRUE(b.count(name)) << name;
        EXPECT_TRUE(bytes == b.at(name)) << name;
    }
    // The set is keyed by contents, so two identical songs would collapse into one entry and leave
    // fewer than 2 * 2 = 4.
    std::set<std::string> songsOfA;
    for (const auto& [name, bytes] : a) {
        if (name.ends_with(".mp3")) {
            songsOfA.insert(bytes);
        }
    }
    EXPECT_EQ(songsOfA.size(), 4u) << "every song differs";
    // Only songs are compared across seeds; nothing is required here of the covers or the marker.
    for (const auto& [name, bytes] : c) {
        if (name.ends_with(".mp3")) {
            EXPECT_EQ(songsOfA.count(bytes), 0u) << name;
        }
    }
}

TEST(DemoLibrary, DefaultLibraryHasThreeChannelsOfFourDecodableTaggedSongs) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffprobe is needed to check the songs";
    }
    test::TempFolder cache;
    DemoOptions options;
    int lastDone = 0;
    int calls = 0;
    // The total is 3 channels * 4 songs = 12. The count of calls and the last value are checked
    // together below: one report per song, ending at the total.
    options.progress = [&](int done, int total) {
        ++calls;
        lastDone = done;
        EXPECT_EQ(total, 12);
    };
    std::string error;
    const auto folder = ensureDemoLibrary(cache.path(), options, &error);
    ASSERT_TRUE(folder) << error;
    EXPECT_EQ(*folder, cache.path() / "demo");
    EXPECT_EQ(calls, 12);
    EXPECT_EQ(lastDone, 12);
    const auto library = MusicLibrary::scan(*folder, &error);
    ASSERT_TRUE(library) << error;
    ASSERT_EQ(library->channels().size(), 3u);
    for (const Channel& channel : library->channels()) {
        ASSERT_EQ(channel.songIndexes.size(), 4u) << channel.name;
        std::string probe;
        ASSERT_EQ(test::runCommand("ffprobe -v error -show_entries stream=codec_name,width " +
                                       test::shellQuote((*folder / channel.name / "cover.png").string()),
                                   &probe),
                  0);
        EXPECT_NE(probe.find("codec_name=png"), std::string::npos) << probe;
        for (const size_t index : channel.songIndexes) {
            const Song& song = library->songs()[index];
            EXPECT_FALSE(song.artist.empty());
            EXPECT_FALSE(song.title.empty());
            EXPECT_EQ(song.album, channel.name + " Sessions");
            EXPECT_EQ(song.bitrateKbps, 128);
            EXPECT_GE(song.lengthSeconds, 19);
            EXPECT_LE(song.lengthSeconds, 40);
            // The index is signed and a negative one means no picture, so this has to stop the
            // test before the cast to size_t turns it into a huge index.
            ASSERT_GE(song.pictureIndex, 0);
            const Picture& picture = library->pictures()[static_cast<size_t>(song.pictureIndex)];
            EXPECT_TRUE(picture.isEmbedded);
            EXPECT_EQ(picture.mimeType, "image/png");

            const std::string quoted = test::shellQuote(song.path.string());
            std::string info;
            ASSERT_EQ(test::runCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                       "stream=codec_name,sample_rate,channels,bit_rate:format=duration -of "
                                       "default=noprint_wrappers=1 " +
                                           quoted,
                                       &info),
                      0);
            EXPECT_NE(info.find("codec_name=mp3"), std::string::npos) << info;
            EXPECT_NE(info.find("sample_rate=44100"), std::string::npos) << info;
            EXPECT_NE(info.find("channels=2"), std::string::npos) << info;
            EXPECT_NE(info.find("bit_rate=128000"), std::string::npos) << info;
            const size_t at = info.find("duration=");
            ASSERT_NE(at, std::string::npos);
            // Skips the 9 characters of "duration="; stod then reads the number and stops at the
            // end of the line.
            const double duration = std::stod(info.substr(at + 9));
            EXPECT_GE(duration, 19.5);
            EXPECT_LE(duration, 40.5);
            std::string decodeErrors;
            // ffmpeg can meet broken frames and still exit with 0. Its error messages are
            // therefore captured through 2>&1 and must be empty as well.
            EXPECT_EQ(
                test::runCommand("ffmpeg -nostdin -v error -i " + quoted + " -f null - 2>&1", &decodeErrors),
                0);
            EXPECT_EQ(decodeErrors, "") << song.path;
        }
    }
}

TEST(DemoLibrary, CacheIsReusedWhenCompleteAndRebuiltWhenNot) {
    test::TempFolder cache;
    std::string error;
    const auto folder = ensureDemoLibrary(cache.path(), smallDemo(5), &error);
    ASSERT_TRUE(folder) << error;
    const auto original = filesUnder(*folder);
    // The first MP3 in the map's sorted order. The path stays valid through the rounds below,
    // because each rebuild puts a file of the same name back.
    fs::path song;
    for (const auto& [name, bytes] : original) {
        if (name.ends_with(".mp3")) {
            song = *folder / name;
            break;
        }
    }
    // The contents could not show a needless rebuild, since the same seed gives the same bytes.
    // The write time can.
    const auto stamp = fs::last_write_time(song);
    ASSERT_EQ(ensureDemoLibrary(cache.path(), smallDemo(5), &error), folder);
    EXPECT_EQ(fs::last_write_time(song), stamp) << "a complete library is used as it is";

    // Leftovers of killed runs: an old one is cleared away, a fresh one may still be in use.
    fs::create_directories(cache.path() / "demo.tmp-killed" / "Dawn Chorus");
    // Set after the subfolder is created, because adding an entry to a folder renews its write
    // time and would make the leftover look fresh.
    fs::last_write_time(cache.path() / "demo.tmp-killed",
                        fs::file_time_type::clock::now() - std::chrono::hours(3));
    fs::create_directories(cache.path() / "demo.tmp-running");

    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    // The actions capture song and folder by reference and run one after another on the same
    // library. Each round starts from the one the previous round restored, so the song removed
    // first is there again to be cut short.
    const Damage damages[] = {
        {"a song removed", [&] { fs::remove(song); }},
        {"a song cut short", [&] { fs::resize_file(song, 1000); }},
        {"the marker removed", [&] { fs::remove(*folder / ".complete"); }},
    };
    for (const Damage& damage : damages) {
        damage.apply();
        // The same call as for the intact library: the caller gets the same path whether the
        // library was reused or rebuilt.
        ASSERT_EQ(ensureDemoLibrary(cache.path(), smallDemo(5), &error), folder) << error;
        EXPECT_TRUE(filesUnder(*folder) == original) << damage.what;
    }
    // Other options make another library in the same place.
    ASSERT_EQ(ensureDemoLibrary(cache.path(), smallDemo(6), &error), folder);
    EXPECT_FALSE(filesUnder(*folder) == original);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache.path())) {
        left.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"demo", "demo.tmp-running"}))
        << "no temporary folders of ours stay";
}

} // namespace
} // namespace ondabar::station
