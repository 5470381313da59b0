// Compares two recordings of 44.1 kHz signed 16-bit stereo PCM (raw, or WAV with a data chunk)
// after dropping every all-zero frame from both, so silence inserted by rebuffering does not
// count but any lost, repeated or changed sample does (the start is aligned within 5000 frames and
// the end may differ by two codec frames, for decoders that trim encoder delay and padding
// differently):
//   pcmcompare EXPECTED ACTUAL
// prints "identical (N frames)" and exits 0, or where they first differ and exits 1.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<int16_t> soundingFrames(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0, end = bytes.size();
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {
        for (size_t i = 12; i + 8 <= bytes.size();) {
            uint32_t size;
            std::memcpy(&size, bytes.data() + i + 4, 4);
            if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
                start = i + 8;
                end = std::min<size_t>(bytes.size(), start + size);
                break;
            }
            i += 8 + size + (size & 1);
        }
    }
    std::vector<int16_t> frames;
    for (size_t i = start; i + 4 <= end; i += 4) {
        int16_t l, r;
        std::memcpy(&l, bytes.data() + i, 2);
        std::memcpy(&r, bytes.data() + i + 2, 2);
        if (l != 0 || r != 0) {
            frames.push_back(l);
            frames.push_back(r);
        }
    }
    return frames;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pcmcompare EXPECTED ACTUAL\n");
        return 2;
    }
    const auto expected = soundingFrames(argv[1]);
    const auto actual = soundingFrames(argv[2]);
    // Decoders may differ by the encoder delay they trim at the start: align the first sounding
    // frames of the actual recording within the first 5000 frames of the expected one.
    constexpr size_t kProbe = 64 * 2;
    size_t offset = SIZE_MAX;
    for (size_t o = 0; o <= 5000 * 2 && o + kProbe <= expected.size() && kProbe <= actual.size(); o += 2)
        if (std::equal(actual.begin(), actual.begin() + kProbe, expected.begin() + static_cast<long>(o))) {
            offset = o;
            break;
        }
    if (offset == SIZE_MAX) {
        std::printf("differ from the start: the beginning of the recording is not in the expected audio\n");
        return 1;
    }
    const size_t common = std::min(expected.size() - offset, actual.size());
    for (size_t i = 0; i < common; ++i)
        if (expected[offset + i] != actual[i]) {
            std::printf("differ at frame %zu (%.3f s of sound)\n", i / 2,
                        static_cast<double>(i / 2) / 44100.0);
            return 1;
        }
    // The end may differ by the padding the decoders trim there (up to two codec frames).
    const long long left =
        static_cast<long long>(expected.size() - offset) / 2 - static_cast<long long>(actual.size()) / 2;
    if (left > 2304 || left < -2304) {
        std::printf("lengths differ by %lld frames\n", left);
        return 1;
    }
    std::printf("identical (%zu frames; start offset %zu frames, end difference %lld frames)\n", common / 2,
                offset / 2, left);
    return 0;
}
