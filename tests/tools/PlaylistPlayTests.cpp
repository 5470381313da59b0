// ondabar-play with station playlists: a .pls file and an .m3u link whose first entry is dead play
// their next entry, sample for sample.

#include "tests/common/Process.h"
#include "tests/support/HttpFaultServer.h"
#include "tools/PlayOptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ondabar {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The samples of a canonical WAV's "data" chunk.
std::vector<int16_t> wavSamples(const std::string& bytes) {
    for (size_t i = 12; i + 8 <= bytes.size();) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + i + 4, 4);
        if (bytes.compare(i, 4, "data") == 0) {
            std::vector<int16_t> samples(std::min<size_t>(size, bytes.size() - i - 8) / 2);
            std::memcpy(samples.data(), bytes.data() + i + 8, samples.size() * 2);
            return samples;
        }
        i += 8 + size + (size & 1);
    }
    return {};
}

// The frames that are not all zero. TODO: compare whole renders once the offline output no longer
// writes silence while the player waits for its source.
std::vector<int16_t> soundingFrames(const std::vector<int16_t>& samples) {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < samples.size(); i += 2)
        if (samples[i] != 0 || samples[i + 1] != 0)
            out.insert(out.end(), {samples[i], samples[i + 1]});
    return out;
}

std::string refusedUrl(const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
}

TEST(PlaylistPlay, APlsFileAndAnM3uLinkWithADeadFirstEntryPlayTheNext) {
    const fs::path dir = fs::temp_directory_path() / ("ondabar-playlist-play-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path tone = dir / "tone.wav";
    const auto made =
        runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=523:d=1.5",
                    "-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le", tone.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const std::string toneBytes = readFile(tone);
    const std::vector<int16_t> expected = soundingFrames(wavSamples(toneBytes));
    ASSERT_GT(expected.size(), 44100u);

    test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/radio/live.wav", test::Resource::file(toneBytes, "audio/wav"));
    server.add("/radio/listen.m3u",
               test::Resource::file("#EXTM3U\n#EXTINF:-1,Gone\nmissing.wav\n#EXTINF:-1,Live\nlive.wav\n",
                                    "audio/x-mpegurl"));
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
        const std::string id = play::urlForArgument(list);
        EXPECT_NE(result.out.find("{\"event\":\"didStartPlayingQueueItemId\",\"id\":\"" + id + "\"}"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.err.find("entry 1 ("), std::string::npos) << "the dead entry is logged\n"
                                                                   << result.err;
        const std::vector<int16_t> rendered = soundingFrames(wavSamples(readFile(out)));
        ASSERT_EQ(rendered.size(), expected.size());
        EXPECT_TRUE(rendered == expected) << "the next entry's audio, sample for sample";
    }
    EXPECT_EQ(server.requestsFor("/radio/missing.wav").size(), 1u);
    fs::remove_all(dir);
}

} // namespace
} // namespace ondabar
