// Measures a recording of raw 44.1 kHz signed 16-bit stereo PCM:
//   pcmstats FILE [START_BYTE]
// prints "first_audio_s=… audio_s=… longest_gap_s=… total_s=…": the time of the first sample
// above the silence threshold counted from START_BYTE, the amount of non-silent audio, and the
// longest silent stretch between the first and the last non-silent sample (in 10 ms blocks).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
    const size_t frames = (bytes.size() - start) / 4;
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
    std::printf("first_audio_s=%.4f audio_s=%.3f longest_gap_s=%.3f total_s=%.3f\n", firstAudio,
                static_cast<double>(audioBlocks) * 0.01, static_cast<double>(longestGap) * 0.01,
                static_cast<double>(frames) / 44100.0);
    return 0;
}
