// Parses and converts audio files to 44.1 kHz s16 stereo the way the player does (64 KiB reads,
// each packet batch offered whole to the converter, one-second output fills), and times the
// ffmpeg tool decoding the same files to the same format in the same run.
//
// usage: bench_parse_decode [--runs N] [--ffmpeg PATH] FILE...
// Prints, per file, the audio length, both throughputs in multiples of real time and their ratio.

#include "platform/Clock.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFileStream.h"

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

struct Decoder {
    std::unique_ptr<AudioFileStream> stream;
    std::unique_ptr<AudioConverter> converter;
    bool parsedHeader = false;
    uint64_t frames = 0;
    uint64_t checksum = 0;
    AudioStatus error = 0;
    std::vector<int16_t> out = std::vector<int16_t>(kFillFrames * 2);
};

struct Batch {
    const void* data;
    uint32_t bytes;
    uint32_t packets;
    const AudioStreamPacketDescription* descriptions;
    bool done;
};

AudioStatus input(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                  AudioStreamPacketDescription** outDescriptions, void* user) {
    auto& b = *static_cast<Batch*>(user);
    if (b.done)
        return 100;
    ioData->mBuffers[0].mData = const_cast<void*>(b.data);
    ioData->mBuffers[0].mDataByteSize = b.bytes;
    if (outDescriptions)
        *outDescriptions = const_cast<AudioStreamPacketDescription*>(b.descriptions);
    *ioPackets = b.packets;
    b.done = true;
    return 0;
}

void onProperty(void* user, AudioFileStream* stream, uint32_t id, uint32_t*) {
    auto& d = *static_cast<Decoder*>(user);
    if (id == kStreamPropertyDataOffset) {
        d.parsedHeader = true;
    } else if (id == kStreamPropertyDataFormat && !d.parsedHeader) {
        AudioStreamBasicDescription format{};
        uint32_t size = sizeof format;
        stream->getProperty(id, &size, &format);
        d.converter.reset();
        if (AudioConverter::create(format, canonicalAudioStreamBasicDescription, d.converter) != kAudioOK)
            return;
        uint32_t cookieSize = 0;
        bool writable = false;
        if (stream->getPropertyInfo(kStreamPropertyMagicCookieData, &cookieSize, &writable) == kAudioOK) {
            std::vector<uint8_t> cookie(cookieSize);
            if (stream->getProperty(kStreamPropertyMagicCookieData, &cookieSize, cookie.data()) == kAudioOK)
                d.converter->setMagicCookie(cookie.data(), cookieSize);
        }
    }
}

void onPackets(void* user, uint32_t bytes, uint32_t packets, const void* data,
               const AudioStreamPacketDescription* descriptions) {
    auto& d = *static_cast<Decoder*>(user);
    if (!d.parsedHeader || !d.converter)
        return;
    Batch batch{data, bytes, packets, descriptions, false};
    for (;;) {
        uint32_t frames = kFillFrames;
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0] = {2, kFillFrames * 4, d.out.data()};
        const AudioStatus s = d.converter->fillComplexBuffer(input, &batch, &frames, &list, nullptr);
        d.frames += frames;
        if (frames > 0)
            d.checksum += static_cast<uint16_t>(d.out[frames - 1]);
        if (s != 0) {
            if (s != 100)
                d.error = s;
            return;
        }
    }
}

// Our parse and decode of `bytes`; returns the seconds taken and the frames produced.
double runOurs(const std::vector<uint8_t>& bytes, uint64_t& frames) {
    Decoder d;
    AudioFileStream::open(&d, onProperty, onPackets, 0, d.stream);
    const int64_t start = monotonicNs();
    for (size_t pos = 0; pos < bytes.size(); pos += kReadBytes) {
        const size_t n = std::min(kReadBytes, bytes.size() - pos);
        if (d.stream->parseBytes(static_cast<uint32_t>(n), bytes.data() + pos, 0) != kAudioOK) {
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
