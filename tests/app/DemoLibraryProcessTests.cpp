/*
 * Tests that ensureDemoLibraryInChild makes the demo songs in another process and hands the folder
 * or the error text back to the caller. One test makes a tiny library, counts its songs and asks
 * again to see it reused; the other passes a path under which no folder can be made.
 */
#include "app/DemoLibraryProcess.h"
#include "tests/app/AppTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace ondabar::test {
namespace {

// Short songs keep the test quick. One channel of two songs gives the count of 2 that is checked
// below.
station::DemoOptions tinyDemo() {
    station::DemoOptions options;
    options.channelCount = 1;
    options.songsPerChannel = 2;
    options.minSongSeconds = 1;
    options.maxSongSeconds = 2;
    return options;
}

TEST(DemoLibraryProcess, MakesTheLibraryInAChildAndReusesIt) {
    TemporaryFolder cache;
    station::DemoOptions options = tinyDemo();
    // The progress callback runs where the songs are made: in the child, whose writes to this
    // counter never reach the caller.
    int progressSeenHere = 0;
    const pid_t caller = ::getpid();
    bool ranInCaller = false;
    options.progress = [&](int, int) {
        ++progressSeenHere;
        ranInCaller = ranInCaller || ::getpid() == caller;
    };
    std::string error;
    const auto folder = ensureDemoLibraryInChild(cache.path(), options, &error);
    ASSERT_TRUE(folder) << error;
    EXPECT_EQ(*folder, cache.path() / "demo");
    EXPECT_EQ(progressSeenHere, 0);
    EXPECT_FALSE(ranInCaller);
    int songs = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*folder)) {
        songs += entry.path().extension() == ".mp3" && entry.file_size() > 0 ? 1 : 0;
    }
    EXPECT_EQ(songs, 2);

    // A complete library is found again, unchanged.
    const auto before = std::filesystem::last_write_time(*folder / ".complete");
    const auto again = ensureDemoLibraryInChild(cache.path(), options, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *folder);
    EXPECT_EQ(std::filesystem::last_write_time(*folder / ".complete"), before);
}

TEST(DemoLibraryProcess, TheChildsFailureReachesTheCaller) {
    TemporaryFolder cache;
    const std::filesystem::path notAFolder = cache.path() / "file";
    // A regular file cannot hold the library's folder, so the child has to fail.
    std::ofstream(notAFolder) << "x";
    std::string error;
    EXPECT_FALSE(ensureDemoLibraryInChild(notAFolder, tinyDemo(), &error));
    EXPECT_NE(error.find(notAFolder.string()), std::string::npos) << error;
}

} // namespace
} // namespace ondabar::test
