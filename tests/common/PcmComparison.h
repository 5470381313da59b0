#pragma once

// PCM helpers for tests that compare what the engine rendered with a reference: the samples of a
// WAV file, the ffmpeg tool's decode of a file, a lag-tolerant correlation, and the longest run
// of silence inside a rendering. All PCM here is interleaved signed 16-bit stereo at 44.1 kHz.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ondabar::testing {

inline bool haveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

inline std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The samples of the "data" chunk of a WAV file (empty when there is none).
inline std::vector<int16_t> readWavSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 12; i + 8 <= bytes.size();) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + i + 4, 4);
        if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, bytes.size() - i - 8) / 2;
            std::vector<int16_t> samples(n);
            std::memcpy(samples.data(), bytes.data() + i + 8, n * 2);
            return samples;
        }
        i += 8 + size + (size & 1);
    }
    return {};
}

// The file decoded by the ffmpeg tool to 44100 Hz s16 interleaved stereo.
inline std::vector<int16_t> ffmpegDecode(const std::string& path) {
    std::string quoted = "'";
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "ffmpeg -v error -nostdin -i " + quoted + " -f s16le -ar 44100 -ac 2 -";
    std::vector<int16_t> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    int16_t buffer[8192];
    size_t n = 0;
    while ((n = std::fread(buffer, sizeof(int16_t), std::size(buffer), pipe)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
    return out;
}

struct PcmMatch {
    double correlation = 0; // Pearson correlation over the overlap, both channels
    long lagFrames = 0;     // ours[i + lag] lines up with reference[i]
    size_t overlapFrames = 0;
};

namespace detail {

// Mono sum, decimated by `step`, as doubles.
inline std::vector<double> envelope(const std::vector<int16_t>& pcm, size_t step) {
    std::vector<double> out;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2 * step)
        out.push_back(static_cast<double>(pcm[i]) + pcm[i + 1]);
    return out;
}

inline double correlate(const std::vector<double>& a, const std::vector<double>& b, long lag, size_t begin,
                        size_t count) {
    double sab = 0, saa = 0, sbb = 0, sa = 0, sb = 0;
    size_t n = 0;
    for (size_t i = begin; i < begin + count && i < a.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || static_cast<size_t>(j) >= b.size())
            continue;
        const double x = a[i], y = b[static_cast<size_t>(j)];
        sab += x * y;
        saa += x * x;
        sbb += y * y;
        sa += x;
        sb += y;
        ++n;
    }
    if (n < 2)
        return 0;
    const double cov = sab - sa * sb / static_cast<double>(n);
    const double va = saa - sa * sa / static_cast<double>(n);
    const double vb = sbb - sb * sb / static_cast<double>(n);
    if (va <= 0 || vb <= 0)
        return (va <= 0 && vb <= 0) ? 1.0 : 0.0;
    return cov / std::sqrt(va * vb);
}

} // namespace detail

// Finds the lag (within ±maxLagFrames) that lines the two up best and correlates them there.
inline PcmMatch comparePcm(const std::vector<int16_t>& reference, const std::vector<int16_t>& ours,
                           long maxLagFrames = 12000) {
    PcmMatch best;
    if (reference.size() < 4 || ours.size() < 4)
        return best;
    // Coarse search on a decimated middle window, then a fine search around the best lag.
    constexpr size_t kStep = 4;
    const auto a = detail::envelope(reference, kStep);
    const auto b = detail::envelope(ours, kStep);
    const size_t window = std::min<size_t>(a.size(), 8192);
    const size_t begin = (a.size() - window) / 2;
    double bestValue = -2;
    long coarse = 0;
    for (long lag = -maxLagFrames / static_cast<long>(kStep); lag <= maxLagFrames / static_cast<long>(kStep);
         ++lag) {
        const double c = detail::correlate(a, b, lag, begin, window);
        if (c > bestValue) {
            bestValue = c;
            coarse = lag * static_cast<long>(kStep);
        }
    }
    const auto fa = detail::envelope(reference, 1);
    const auto fb = detail::envelope(ours, 1);
    const size_t fineWindow = std::min<size_t>(fa.size(), 32768);
    const size_t fineBegin = (fa.size() - fineWindow) / 2;
    bestValue = -2;
    for (long lag = coarse - 8; lag <= coarse + 8; ++lag) {
        const double c = detail::correlate(fa, fb, lag, fineBegin, fineWindow);
        if (c > bestValue) {
            bestValue = c;
            best.lagFrames = lag;
        }
    }
    // Both channels over the whole overlap at that lag.
    const std::vector<double> ra(reference.begin(), reference.end());
    const std::vector<double> rb(ours.begin(), ours.end());
    best.correlation = detail::correlate(ra, rb, best.lagFrames * 2, 0, ra.size());
    const long start = std::max(0L, -best.lagFrames);
    const long end = std::min(static_cast<long>(fa.size()), static_cast<long>(fb.size()) - best.lagFrames);
    best.overlapFrames = end > start ? static_cast<size_t>(end - start) : 0;
    return best;
}

// Runs of silence shorter than this (1.5 ms) occur in decoded audio itself (a codec's priming
// frames, a zero crossing held); a gap the player inserted is a render block or more.
inline constexpr size_t kShortestGapFrames = 64;

// The longest run of frames whose samples are all 0, between the first and the last frame that
// has sound (leading and trailing silence do not count).
inline size_t longestInnerSilenceFrames(const std::vector<int16_t>& samples) {
    const size_t frames = samples.size() / 2;
    const auto silent = [&](size_t f) { return samples[2 * f] == 0 && samples[2 * f + 1] == 0; };
    size_t first = 0;
    while (first < frames && silent(first))
        ++first;
    size_t last = frames;
    while (last > first && silent(last - 1))
        --last;
    size_t longest = 0;
    size_t run = 0;
    for (size_t f = first; f < last; ++f) {
        run = silent(f) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace ondabar::testing
