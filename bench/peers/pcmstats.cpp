// Measures a recording of raw 44.1 kHz signed 16-bit stereo PCM:
//   pcmstats FILE [START_BYTE [SECONDS]]
// prints "first_audio_s=… audio_s=… longest_gap_s=… total_s=… gaps=… gap_total_s=…
// playing_at_end=… gap_list=…": the time of the first sample above the silence threshold counted
// from START_BYTE, the amount of non-silent audio, and the longest silent stretch between the
// first and the last non-silent sample (in 10 ms blocks). SECONDS ends the recording measured
// there. For a source without silence of its own, every silent stretch after the first audio is
// a gap: their number and total length (a silence up to the end counts: the player stopped),
// each as START:LENGTH in seconds, and whether there was audio in the last second.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pcmstats FILE [START_BYTE]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 0;
    start -= start % 4;
    if (start > bytes.size())
        start = bytes.size();
    const auto* samples = reinterpret_cast<const int16_t*>(bytes.data() + start);
    size_t frames = (bytes.size() - start) / 4;
    if (argc > 3)
        frames = std::min(frames, static_cast<size_t>(std::atof(argv[3]) * 44100.0));
    constexpr size_t kBlock = 441; // 10 ms
    constexpr int kThreshold = 64; // about -54 dBFS
    long firstBlock = -1, lastBlock = -1;
    size_t audioBlocks = 0, gap = 0, longestGap = 0;
    const size_t blocks = frames / kBlock;
    std::vector<bool> loud(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        int peak = 0;
        for (size_t i = b * kBlock * 2; i < (b + 1) * kBlock * 2; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        loud[b] = peak > kThreshold;
        if (loud[b]) {
            if (firstBlock < 0)
                firstBlock = static_cast<long>(b);
            lastBlock = static_cast<long>(b);
            ++audioBlocks;
        }
    }
    for (long b = firstBlock; b >= 0 && b <= lastBlock; ++b) {
        if (loud[static_cast<size_t>(b)]) {
            longestGap = std::max(longestGap, gap);
            gap = 0;
        } else {
            ++gap;
        }
    }
    // Every silent stretch after the first audio, the one reaching the end included.
    size_t gaps = 0, gapBlocks = 0;
    std::string gapList;
    for (size_t b = firstBlock < 0 ? blocks : static_cast<size_t>(firstBlock); b < blocks;) {
        if (loud[b]) {
            ++b;
            continue;
        }
        const size_t from = b;
        while (b < blocks && !loud[b])
            ++b;
        ++gaps;
        gapBlocks += b - from;
        char entry[48];
        std::snprintf(entry, sizeof entry, "%s%.2f:%.2f", gapList.empty() ? "" : ",",
                      static_cast<double>(from) * 0.01, static_cast<double>(b - from) * 0.01);
        gapList += entry;
    }
    bool playingAtEnd = false;
    for (size_t b = blocks > 100 ? blocks - 100 : 0; b < blocks; ++b)
        playingAtEnd = playingAtEnd || loud[b];
    // The first loud sample within the first loud block, for a finer first-audio time.
    double firstAudio = -1;
    if (firstBlock >= 0) {
        for (size_t i = static_cast<size_t>(firstBlock) * kBlock; i < frames; ++i)
            if (std::abs(static_cast<int>(samples[2 * i])) > kThreshold ||
                std::abs(static_cast<int>(samples[2 * i + 1])) > kThreshold) {
                firstAudio = static_cast<double>(i) / 44100.0;
                break;
            }
    }
    std::printf("first_audio_s=%.4f audio_s=%.3f longest_gap_s=%.3f total_s=%.3f gaps=%zu gap_total_s=%.2f "
                "playing_at_end=%s gap_list=%s\n",
                firstAudio, static_cast<double>(audioBlocks) * 0.01, static_cast<double>(longestGap) * 0.01,
                static_cast<double>(frames) / 44100.0, gaps, static_cast<double>(gapBlocks) * 0.01,
                playingAtEnd ? "yes" : "no", gapList.empty() ? "-" : gapList.c_str());
    return 0;
}
