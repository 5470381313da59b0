// bench_playlists: the price of judging every URL before it plays.
//
// - ReadSong/Plain and ReadSong/ThroughPlaylistSource: a 32 MiB file read like the player reads
//   (one read of at most 64 KiB per data event, on a run loop) through RPLLocalFileDataSource,
//   and through the same source behind RPLPlaylistDataSource.
// - SniffFirstRead: the judgement of one 64 KiB first read of an MP3 (what every song pays once).
// - Parse*: the largest playlists accepted (100 entries) in each format.

#include "datasources/RPLLocalFileDataSource.h"
#include "datasources/playlists/Playlist.h"
#include "datasources/playlists/PlaylistSniffer.h"
#include "datasources/playlists/RPLPlaylistDataSource.h"
#include "platform/RunLoop.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace ondabar;

namespace {

// Serves as the buffer size, the limit of one read and the length of the sniffed sample, so the 32
// MiB song takes at least 512 reads.
constexpr int32_t kReadSize = 64 * 1024;

// The static local writes the file on the first call only; later calls, the one in main included,
// get the same path.
const std::string& songPath() {
    static const std::string path = [] {
        const auto file =
            std::filesystem::temp_directory_path() / ("bench-playlists-" + std::to_string(getpid()) + ".mp3");
        std::string bytes(32 << 20, '\0');
        // A repeatable, varied pattern: the cast keeps the low 8 bits of the shifted product, so
        // byte 1 comes from 2654435761 >> 13 = 324027 and is stored as 0xBB.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        // FF FB is how an MPEG-1 Layer III frame header starts, so the file begins like an MP3.
        bytes[0] = '\xFF';
        bytes[1] = '\xFB';
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(file, std::ios::binary) << bytes;
        return file.string();
    }();
    return path;
}

// Takes one read per event and counts the bytes. An error sets done just as the end of the file
// does, so readSong stops waiting in both cases.
class Reader : public RPLDataSourceDelegate {
public:
    void dataSourceDataAvailable(RPLDataSource* source) override {
        if (!source->hasBytesAvailable())
            return;
        const int32_t n = source->readIntoBuffer(buffer.data(), kReadSize);
        if (n > 0)
            total += n;
    }
    void dataSourceErrorOccured(RPLDataSource*) override { done = true; }
    void dataSourceEof(RPLDataSource*) override { done = true; }
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kReadSize);
    int64_t total = 0;
    bool done = false;
};

// The loop, source and reader are new in each iteration, so setup and teardown are timed along
// with the reads. Both variants run the same steps on the RPLDataSource interface, which leaves
// the wrapper as the difference between them.
void readSong(benchmark::State& state, bool throughPlaylistSource) {
    // Fetched before the timed loop, so that writing the file is not measured.
    const std::string path = songPath();
    for (auto _ : state) {
        auto loop = std::make_shared<RunLoop>();
        std::shared_ptr<RPLDataSource> source = std::make_shared<RPLLocalFileDataSource>(path);
        if (throughPlaylistSource)
            source = std::make_shared<RPLPlaylistDataSource>(source, "file://" + path);
        Reader reader;
        // The source gets a plain pointer to a local, which is why the delegate is cleared below
        // while the reader still exists.
        source->setDelegate(&reader);
        source->registerForEvents(loop);
        source->seekToOffset(0);
        while (!reader.done)
            loop->runOnce(std::chrono::seconds(1));
        source->setDelegate(nullptr);
        source->unregisterForEvents();
        source->close();
        loop->shutdown();
        benchmark::DoNotOptimize(reader.total);
        // SetBytesProcessed replaces the total instead of adding to it, so the earlier sum is
        // carried along: 10 full iterations give 335544320 bytes.
        state.SetBytesProcessed(state.bytes_processed() + reader.total);
    }
}

void ReadSongPlain(benchmark::State& state) {
    readSong(state, false);
}
void ReadSongThroughPlaylistSource(benchmark::State& state) {
    readSong(state, true);
}

void SniffFirstRead(benchmark::State& state) {
    std::string first(kReadSize, '\0');
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>((i * 2654435761u) >> 13);
    // An ID3v2.4 header with a tag size of 128 (00 00 01 00, seven bits per byte). The explicit
    // length 10 is needed because the text would otherwise end at its first zero byte, after 4
    // characters.
    first.replace(0, 10, std::string("ID3\x04\x00\x00\x00\x00\x01\x00", 10));
    for (auto _ : state)
        benchmark::DoNotOptimize(playlist::sniffContent("audio/mpeg", "mp3", first, false));
}

// Repeats `each` with every # replaced by the entry's number, 1 to 100, so "File#=" becomes
// "File7=" in the seventh round. `before` and `after` are added unchanged.
std::string hundred(const std::string& before, const std::string& each, const std::string& after) {
    std::string text = before;
    for (int i = 1; i <= 100; ++i) {
        std::string line = each;
        for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#'))
            line.replace(at, 1, std::to_string(i));
        text += line;
    }
    return text + after;
}

// NumberOfEntries has to match the 100 rounds made by hundred().
void ParsePls(benchmark::State& state) {
    const std::string text =
        hundred("[playlist]\n", "File#=http://stream.example.org:8000/live#\nTitle#=Station #\n",
                "NumberOfEntries=100\nVersion=2\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(playlist::parsePls(text));
}
void ParseM3u(benchmark::State& state) {
    const std::string text =
        hundred("#EXTM3U\n", "#EXTINF:-1,Station #\nhttp://stream.example.org:8000/live#\n", "");
    for (auto _ : state)
        benchmark::DoNotOptimize(playlist::parseM3u(text));
}
void ParseXspf(benchmark::State& state) {
    const std::string text = hundred(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" "
        "xmlns=\"http://xspf.org/ns/0/\"><trackList>\n",
        "<track><title>Station #</title><location>http://stream.example.org:8000/live#</location></track>\n",
        "</trackList></playlist>\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(playlist::parseXspf(text));
}

} // namespace

BENCHMARK(ReadSongPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadSongThroughPlaylistSource)->Unit(benchmark::kMillisecond);
BENCHMARK(SniffFirstRead);
BENCHMARK(ParsePls)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseM3u)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseXspf)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Runs after the last benchmark, since the ReadSong ones share this file.
    std::filesystem::remove(songPath());
    return 0;
}
