// Parses and converts audio files to 44.1 kHz s16 stereo through the player's own decoder
// (PacketDecoder: 64 KiB reads, each packet batch offered whole to the converter), into
// one-second output fills, and times the ffmpeg tool decoding the same files to the same format
// in the same run.
//
// usage: bench_parse_decode [--runs N] [--ffmpeg PATH] FILE...
// Prints, per file, the audio length, both throughputs in multiples of real time and their ratio.

#include "engine/PacketDecoder.h"
#include "platform/Clock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace ondabar;
using namespace ondabar::audio;

namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr uint32_t kFillFrames = 44100;

// The player's decoder, decoding into one-second fills that are counted and dropped.
class Decoder final : public PacketDecoderClient {
public:
    Decoder()
        : decoder(*this) {}
    void dataOffsetReported(int64_t) override { parsedHeader = true; }
    void dataFormatReported(const AudioStreamBasicDescription& format, uint32_t) override {
        if (!parsedHeader)
            decoder.createAudioConverter(format);
    }
    bool acceptsPackets() override { return parsedHeader; }
    bool reserveFrames(PcmRegion& room) override {
        room = PcmRegion{reinterpret_cast<uint8_t*>(out.data()), kFillFrames, nullptr, 0};
        return true;
    }
    void commitFrames(uint32_t produced) override {
        frames += produced;
        if (produced > 0)
            checksum += static_cast<uint16_t>(out[2 * produced - 2]);
    }
    void converterFailed(AudioStatus status) override { error = status; }
    void conversionFailed(AudioStatus status) override { error = status; }

    PacketDecoder decoder;
    bool parsedHeader = false;
    uint64_t frames = 0;
    uint64_t checksum = 0;
    AudioStatus error = 0;
    std::vector<int16_t> out = std::vector<int16_t>(kFillFrames * 2);
};

// Our parse and decode of `bytes`; returns the seconds taken and the frames produced.
double runOurs(const std::vector<uint8_t>& bytes, uint64_t& frames) {
    Decoder d;
    d.decoder.openStream(0);
    const int64_t start = monotonicNs();
    for (size_t pos = 0; pos < bytes.size(); pos += kReadBytes) {
        const size_t n = std::min(kReadBytes, bytes.size() - pos);
        if (d.decoder.parseBytes(static_cast<uint32_t>(n), bytes.data() + pos) != kAudioOK) {
            std::fprintf(stderr, "parse failed\n");
            break;
        }
    }
    const double seconds = static_cast<double>(monotonicNs() - start) / 1e9;
    if (d.error)
        std::fprintf(stderr, "conversion error %d\n", d.error);
    frames = d.frames;
    return seconds;
}

double runFfmpeg(const std::string& ffmpeg, const std::string& path) {
    const int64_t start = monotonicNs();
    const pid_t pid = fork();
    if (pid == 0) {
        execlp(ffmpeg.c_str(), ffmpeg.c_str(), "-v", "error", "-nostdin", "-i", path.c_str(), "-f", "s16le",
               "-ar", "44100", "-ac", "2", "-y", "/dev/null", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "ffmpeg failed on %s\n", path.c_str());
    return static_cast<double>(monotonicNs() - start) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string ffmpeg = "ffmpeg";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--ffmpeg" && i + 1 < argc)
            ffmpeg = argv[++i];
        else
            files.push_back(arg);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--runs N] [--ffmpeg PATH] FILE...\n", argv[0]);
        return 2;
    }
    std::printf("%-28s %9s %12s %12s %7s\n", "file", "audio s", "ours x-rt", "ffmpeg x-rt", "ratio");
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        double ours = 1e30;
        double theirs = 1e30;
        uint64_t frames = 0;
        for (int r = 0; r < runs; ++r) {
            ours = std::min(ours, runOurs(bytes, frames));
            theirs = std::min(theirs, runFfmpeg(ffmpeg, path));
        }
        const double audioSeconds = static_cast<double>(frames) / 44100.0;
        const double oursRt = audioSeconds / ours;
        const double theirsRt = audioSeconds / theirs;
        const char* base = std::strrchr(path.c_str(), '/');
        std::printf("%-28s %9.1f %12.1f %12.1f %7.2f\n", base ? base + 1 : path.c_str(), audioSeconds, oursRt,
                    theirsRt, oursRt / theirsRt);
    }
    return 0;
}
