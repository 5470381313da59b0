#pragma once

// PCM helpers for the tests that compare what the engine rendered with a reference: the samples
// of a WAV file, the ffmpeg tool's decode of a file, sample equality (exact, or within the
// rounding in which two MP3 decoders differ), exact containment of one decode in another at one
// alignment, a walk that compares a live stream's render across its splices, correlation for
// audio two resamplers made, and measures of silence. All PCM here is interleaved signed 16-bit
// stereo at 44.1 kHz.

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

using Pcm = std::vector<int16_t>;

inline size_t frameCount(const Pcm& pcm) {
    return pcm.size() / 2;
}

inline bool haveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

inline std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The samples of the "data" chunk of a WAV file (empty when there is none). A data size of 0 is
// a WAV still being written (its header is patched when it is closed): its samples run to the end
// of the file.
inline Pcm readWavSamples(const std::string& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    for (size_t i = 12; i + 8 <= bytes.size();) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + i + 4, 4);
        if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
            const size_t available = bytes.size() - i - 8;
            const size_t n = (size == 0 ? available : std::min<size_t>(size, available)) / 2;
            Pcm samples(n);
            if (n > 0) // an empty vector's data() may be null, which memcpy must not get
                std::memcpy(samples.data(), bytes.data() + i + 8, n * 2);
            return samples;
        }
        i += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return {};
}

// The file decoded by the ffmpeg tool to 44100 Hz s16 interleaved stereo. Like the engine, ffmpeg
// trims an MP3's encoder delay and padding where its encoder tag gives them; an MP4's end padding
// it keeps.
inline Pcm ffmpegDecode(const std::string& path) {
    std::string quoted = "'";
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "ffmpeg -v error -nostdin -i " + quoted + " -f s16le -ar 44100 -ac 2 -";
    Pcm out;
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

// ---- Sample for sample ----

using SampleEquality = bool (*)(int16_t, int16_t);

inline bool equalSample(int16_t a, int16_t b) {
    return a == b;
}

// Two decodes of the same MP3 frames by different decoders (the engine's libmpg123, ffmpeg's own)
// differ by rounding: at most one step of the last bit, so two steps is "the same sample" here,
// while a shift, a gap or a repeat differs by far more.
inline bool sameSample(int16_t a, int16_t b) {
    return std::abs(int{a} - int{b}) <= 2;
}

// The frames that match, a[aFrom + i] against b[bFrom + i], before the first that does not (or
// the end of either).
inline size_t matchingFrames(const Pcm& a, size_t aFrom, const Pcm& b, size_t bFrom, SampleEquality same) {
    size_t n = 0;
    while (aFrom + n < frameCount(a) && bFrom + n < frameCount(b) &&
           same(a[2 * (aFrom + n)], b[2 * (bFrom + n)]) &&
           same(a[2 * (aFrom + n) + 1], b[2 * (bFrom + n) + 1]))
        ++n;
    return n;
}

// Where `part` lies in `whole` and how much of it is there: its frame 0 lines up with frame
// `offsetFrames` of `whole` (searched from 0 to `maxOffsetFrames`; -1 when nowhere), and
// `matchedFrames` frames from there match before the first that does not. The alignment is found
// on a window where `part` has sound, so that the near-silence a decode begins with cannot line up
// anywhere. A render that holds all of a reference: matchedFrames == frameCount(part).
struct Containment {
    long offsetFrames = -1;
    size_t matchedFrames = 0;
};
inline Containment locate(const Pcm& whole, const Pcm& part, size_t maxOffsetFrames, SampleEquality same) {
    constexpr size_t kWindow = 256;
    Containment found;
    size_t anchor = 0;
    while (anchor < frameCount(part) && std::abs(part[2 * anchor]) < 256 &&
           std::abs(part[2 * anchor + 1]) < 256)
        ++anchor;
    if (anchor + kWindow > frameCount(part))
        anchor = 0;
    const size_t window = std::min(kWindow, frameCount(part) - anchor);
    for (size_t offset = 0; offset <= maxOffsetFrames && offset + anchor + window <= frameCount(whole);
         ++offset) {
        if (matchingFrames(whole, offset + anchor, part, anchor, same) >= window) {
            found.offsetFrames = static_cast<long>(offset);
            found.matchedFrames = matchingFrames(whole, offset, part, 0, same);
            return found;
        }
    }
    return found;
}

// A live stream's render against its source's decode: silence (all-zero windows) is skipped;
// every other stretch must equal the reference sample for sample (by `same`) from some position
// on. Where a stretch stops matching (a splice: a reconnect, the source's loop point, the join of
// a decoder mid-stream) the next alignment is searched again.
struct SpliceComparison {
    size_t audibleFrames = 0; // frames of the render outside silence
    size_t matchedFrames = 0; // of those, frames equal to the reference at one alignment
    size_t unmatchedStretches = 0;
    size_t longestUnmatchedFrames = 0;
};
inline SpliceComparison compareAcrossSplices(const Pcm& out, const Pcm& ref, SampleEquality same) {
    constexpr size_t kWindow = 512; // samples (256 frames)
    SpliceComparison result;
    size_t i = 0;
    size_t unmatchedRun = 0;
    auto closeUnmatched = [&] {
        if (unmatchedRun == 0)
            return;
        ++result.unmatchedStretches;
        result.longestUnmatchedFrames = std::max(result.longestUnmatchedFrames, unmatchedRun / 2);
        unmatchedRun = 0;
    };
    while (i + kWindow <= out.size()) {
        if (std::all_of(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + kWindow),
                        [](int16_t s) { return s == 0; })) {
            closeUnmatched();
            i += kWindow;
            continue;
        }
        size_t at = std::string::npos;
        for (size_t r = 0; r + kWindow <= ref.size(); r += 2) {
            if (same(ref[r], out[i]) &&
                std::equal(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + kWindow),
                           ref.begin() + static_cast<long>(r), same)) {
                at = r;
                break;
            }
        }
        if (at == std::string::npos) {
            // Searched again 64 frames on: the extent of a mismatch is known to that precision.
            result.audibleFrames += 64;
            unmatchedRun += 128;
            i += 128;
            continue;
        }
        closeUnmatched();
        const size_t n =
            kWindow / 2 + matchingFrames(out, i / 2 + kWindow / 2, ref, at / 2 + kWindow / 2, same);
        result.audibleFrames += n;
        result.matchedFrames += n;
        i += 2 * n;
    }
    closeUnmatched();
    return result;
}

// ---- Correlation (audio that two different resamplers or decoders made) ----

namespace detail {

// The running sums of a Pearson correlation of pairs (x, y).
struct PearsonSums {
    double sab = 0, saa = 0, sbb = 0, sa = 0, sb = 0;
    size_t n = 0;

    void add(double x, double y) {
        sab += x * y;
        saa += x * x;
        sbb += y * y;
        sa += x;
        sb += y;
        ++n;
    }
    // The correlation; 0 for fewer than two pairs or when one side is constant, `bothConstant`
    // when both are.
    double correlation(double bothConstant) const {
        if (n < 2)
            return 0;
        const double cov = sab - sa * sb / static_cast<double>(n);
        const double va = saa - sa * sa / static_cast<double>(n);
        const double vb = sbb - sb * sb / static_cast<double>(n);
        if (va <= 0 || vb <= 0)
            return va <= 0 && vb <= 0 ? bothConstant : 0.0;
        return cov / std::sqrt(va * vb);
    }
};

} // namespace detail

// Pearson correlation of a[aFrom..aFrom+count) with b[bFrom..bFrom+count), both channels, every
// `step`th frame; 0 when either is constant there.
inline double correlation(const Pcm& a, size_t aFrom, const Pcm& b, size_t bFrom, size_t count,
                          size_t step = 1) {
    detail::PearsonSums sums;
    for (size_t i = 0; i < count; i += step) {
        if (aFrom + i >= frameCount(a) || bFrom + i >= frameCount(b))
            break;
        for (int c = 0; c < 2; ++c)
            sums.add(a[2 * (aFrom + i) + c], b[2 * (bFrom + i) + c]);
    }
    return sums.correlation(0);
}

// Where in `reference` (searched in [from, to)) the audio `ours[at..at+window)` lies best, and
// how well it matches there: a coarse search on every other frame, then a fine one on every frame
// around it. The fine search spans a few hundred frames: for a high tone, every other frame can
// miss the true peak by a frame (cos 20 degrees at 2.5 kHz) and land on a neighbouring one a few
// periods away that matches almost as well.
struct Placement {
    long referenceFrame = -1;
    double correlation = 0;
};
inline Placement place(const Pcm& reference, const Pcm& ours, size_t at, size_t window, long from, long to) {
    Placement best;
    from = std::max(from, 0L);
    to = std::min<long>(to, static_cast<long>(frameCount(reference)) - static_cast<long>(window));
    for (long r = from; r <= to; r += 2) {
        const double c = correlation(reference, static_cast<size_t>(r), ours, at, window, 4);
        if (c > best.correlation)
            best = {r, c};
    }
    constexpr long kFineSpan = 512;
    const long coarse = best.referenceFrame;
    for (long r = std::max(from, coarse - kFineSpan); r <= std::min(to, coarse + kFineSpan); ++r) {
        const double c = correlation(reference, static_cast<size_t>(r), ours, at, window);
        if (r == std::max(from, coarse - kFineSpan) || c > best.correlation)
            best = {r, c};
    }
    return best;
}

struct PcmMatch {
    double correlation = 0; // Pearson correlation over the overlap, both channels
    long lagFrames = 0;     // ours[i + lag] lines up with reference[i]
    size_t overlapFrames = 0;
};

namespace detail {

// Mono sum, decimated by `step`, as doubles.
inline std::vector<double> envelope(const Pcm& pcm, size_t step) {
    std::vector<double> out;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2 * step)
        out.push_back(static_cast<double>(pcm[i]) + pcm[i + 1]);
    return out;
}

inline double correlateEnvelopes(const std::vector<double>& a, const std::vector<double>& b, long lag,
                                 size_t begin, size_t count) {
    PearsonSums sums;
    for (size_t i = begin; i < begin + count && i < a.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j >= 0 && static_cast<size_t>(j) < b.size())
            sums.add(a[i], b[static_cast<size_t>(j)]);
    }
    return sums.correlation(1.0);
}

} // namespace detail

// Finds the lag (within ±maxLagFrames) that lines the two up best and correlates them there, over
// their whole overlap.
inline PcmMatch comparePcm(const Pcm& reference, const Pcm& ours, long maxLagFrames = 12000) {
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
        const double c = detail::correlateEnvelopes(a, b, lag, begin, window);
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
        const double c = detail::correlateEnvelopes(fa, fb, lag, fineBegin, fineWindow);
        if (c > bestValue) {
            bestValue = c;
            best.lagFrames = lag;
        }
    }
    const long start = std::max(0L, -best.lagFrames);
    const long end = std::min(static_cast<long>(frameCount(reference)),
                              static_cast<long>(frameCount(ours)) - best.lagFrames);
    best.overlapFrames = end > start ? static_cast<size_t>(end - start) : 0;
    best.correlation = correlation(reference, static_cast<size_t>(start), ours,
                                   static_cast<size_t>(start + best.lagFrames), best.overlapFrames);
    return best;
}

// ---- Silence ----

inline bool silentFrame(const Pcm& pcm, size_t frame) {
    return pcm[2 * frame] == 0 && pcm[2 * frame + 1] == 0;
}

// The first frame at or after `from` that is not silent (frameCount when there is none).
inline size_t firstSound(const Pcm& pcm, size_t from = 0) {
    while (from < frameCount(pcm) && silentFrame(pcm, from))
        ++from;
    return from;
}

// The frames after the last one that is not silent.
inline size_t trailingSilenceFrames(const Pcm& pcm) {
    size_t last = frameCount(pcm);
    while (last > 0 && silentFrame(pcm, last - 1))
        --last;
    return frameCount(pcm) - last;
}

// The longest run of silent frames in [from, to).
inline size_t longestSilence(const Pcm& pcm, size_t from, size_t to) {
    size_t longest = 0, run = 0;
    for (size_t i = from; i < std::min(to, frameCount(pcm)); ++i) {
        run = silentFrame(pcm, i) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Runs of silence shorter than this (1.5 ms) occur in decoded audio itself (a codec's priming
// frames, a zero crossing held); a gap the player inserted is a render block or more.
inline constexpr size_t kShortestGapFrames = 64;

// The longest run of silent frames between the first and the last frame that has sound (leading
// and trailing silence do not count).
inline size_t longestInnerSilenceFrames(const Pcm& pcm) {
    return longestSilence(pcm, firstSound(pcm), frameCount(pcm) - trailingSilenceFrames(pcm));
}

// The longest run of frames where `ours` is silent and `reference` is not, ours[from..] lined
// up with reference[referenceFrom..]: a gap the render has and the source audio does not.
inline size_t longestGap(const Pcm& ours, size_t from, const Pcm& reference, size_t referenceFrom,
                         size_t count) {
    size_t longest = 0, run = 0;
    for (size_t i = 0; i < count && from + i < frameCount(ours) && referenceFrom + i < frameCount(reference);
         ++i) {
        const bool oursSilent = silentFrame(ours, from + i);
        const bool gap = oursSilent && !silentFrame(reference, referenceFrom + i);
        run = gap ? run + 1 : oursSilent ? run : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace ondabar::testing
