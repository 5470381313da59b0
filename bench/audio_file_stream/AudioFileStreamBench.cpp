// Parsing throughput: a fixture fed in reads of a given size (the engine reads up to its read
// buffer size per data event), with counters for packets and callbacks per megabyte.

#include "platform/audio/AudioFileStream.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace ondabar::audio;

namespace {

// Loads the whole file up front so that disk access stays out of the timed loop. Stream buffer
// iterators copy the bytes as they are, without skipping whitespace.
std::vector<uint8_t> fixture(const char* name) {
    std::ifstream in(std::string(ONDABAR_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Totals over all iterations of one run, so the ratio reported at the end is an average.
struct Counts {
    uint64_t packets = 0;
    uint64_t callbacks = 0;
};

void onProperty(void*, AudioFileStream*, uint32_t, uint32_t*) {}
void onPackets(void* clientData, uint32_t, uint32_t numberPackets, const void*,
               const AudioStreamPacketDescription*) {
    auto* counts = static_cast<Counts*>(clientData);
    counts->packets += numberPackets;
    ++counts->callbacks;
}

void parseFixture(benchmark::State& state, const char* name) {
    const auto bytes = fixture(name);
    const auto readBytes = static_cast<size_t>(state.range(0));
    Counts counts;
    for (auto _ : state) {
        // A new stream for each pass means that opening it and parsing the header are part of the
        // measured time.
        std::unique_ptr<AudioFileStream> stream;
        AudioFileStream::open(&counts, &onProperty, &onPackets, 0, stream);
        for (size_t at = 0; at < bytes.size(); at += readBytes) {
            // The last read takes what is left: 2500 bytes in reads of 1024 arrive as 1024, 1024
            // and 452.
            const size_t n = std::min(readBytes, bytes.size() - at);
            stream->parseBytes(static_cast<uint32_t>(n), bytes.data() + at, 0);
        }
        benchmark::DoNotOptimize(counts.packets);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["packets/call"] =
        static_cast<double>(counts.packets) / static_cast<double>(counts.callbacks);
}

} // namespace

// An argument of 1 makes one parse call per byte, which shows the overhead of a call at its
// highest.
BENCHMARK_CAPTURE(parseFixture, mp3_vbr, "mp3-vbr-xing.mp3")->Arg(1)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(parseFixture, adts, "adts-aac.aac")->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(parseFixture, caf_aac, "caf-aac.caf")->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(parseFixture, wav_pcm16, "wav-pcm16.wav")->Arg(1)->Arg(1024)->Arg(65536);
