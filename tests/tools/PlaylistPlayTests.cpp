// ondabar-play with station playlists: a .pls file and an .m3u link whose first entry is dead play
// their next entry: the offline render is that entry's samples, nothing before or after them.

#include "tests/common/Loopback.h"
#include "tests/common/PcmComparison.h"
#include "tests/common/Process.h"
#include "tests/support/HttpFaultServer.h"
#include "tools/PlayOptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace ondabar {
namespace {

namespace fs = std::filesystem;
using testing::refusedUrl;
using testing::runProcess;

// Reads the bytes unchanged: binary mode, and stream-buffer iterators that skip no whitespace. A
// file that cannot be opened yields an empty string, not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PlaylistPlay, APlsFileAndAnM3uLinkWithADeadFirstEntryPlayTheNext) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("ondabar-playlist-play-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path tone = dir / "tone.wav";
    const auto made =
        runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=523:d=1.5",
                    "-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le", tone.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const std::string toneBytes = readFile(tone);
    const std::vector<int16_t> expected = testing::readWavSamples(tone.string());
    // Guards the final comparison, which an empty or cut-off tone could pass without proving
    // anything. The 1.5 s tone has 66150 frames at 44100 Hz, so a complete file clears this bound.
    ASSERT_GT(expected.size(), 44100u);

    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/radio/live.wav", test::Resource::file(toneBytes, "audio/wav"));
    // missing.wav is not registered on the server, which makes it the dead entry. Both entries are
    // relative, so they have to resolve against the playlist's own URL, under /radio/.
    server.add("/radio/listen.m3u",
               test::Resource::file("#EXTM3U\n#EXTINF:-1,Gone\nmissing.wav\n#EXTINF:-1,Live\nlive.wav\n",
                                    "audio/x-mpegurl"));
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the player process reads it.
    std::ofstream(dir / "stations.pls") << "[playlist]\nNumberOfEntries=2\nFile1=" << refusedUrl("/dead.mp3")
                                        << "\nFile2=tone.wav\nVersion=2\n";

    const std::string lists[] = {(dir / "stations.pls").string(), server.url("/radio/listen.m3u")};
    for (const std::string& list : lists) {
        SCOPED_TRACE(list);
        const fs::path out = dir / "out.wav";
        const auto result = runProcess({ONDABAR_PLAY_PATH, "--output", "wav:" + out.string(), "--fast",
                                        "--events", "jsonl", "--verbose", list},
                                       {{"XDG_CACHE_HOME", (dir / "cache").string()}});
        ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
        // The event is expected to carry the playlist's URL, not that of the entry that sounds.
        // Using the program's own conversion gives the local path the same file URL that the
        // player reports.
        const std::string id = play::urlForArgument(list);
        EXPECT_NE(result.out.find("{\"event\":\"didStartPlayingQueueItemId\",\"id\":\"" + id + "\"}"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.err.find("entry 1 ("), std::string::npos) << "the dead entry is logged\n"
                                                                   << result.err;
        const std::vector<int16_t> rendered = testing::readWavSamples(out.string());
        ASSERT_EQ(rendered.size(), expected.size());
        EXPECT_TRUE(rendered == expected) << "the next entry's audio, sample for sample, and nothing else";
    }
    // Exactly one request shows that the dead entry was tried and then left, without a retry.
    EXPECT_EQ(server.requestsFor("/radio/missing.wav").size(), 1u);
    fs::remove_all(dir);
}

} // namespace
} // namespace ondabar
