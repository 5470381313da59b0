// The resampler's quality and speed, and, when the build found libsamplerate, the same figures
// for it (the candidate it was chosen over).
//
// usage: bench_resampler [MP3...]
// Prints, per rate pair: the SNR against the ideal signal (a set of tones up to 90 % of the lower
// Nyquist frequency), the attenuation of a tone above the output's Nyquist frequency, what is held
// back until the end, and the speed (stereo, 1152-frame blocks). For each MP3 given (made without
// a Xing frame, so that nothing trims its start), the converter's decode (libmpg123 and the
// resampler) is compared with the ffmpeg tool's decode to 44.1 kHz.

#include "platform/audio/AudioConverter.h"
#include "platform/audio/Resampler.h"
#include "tests/platform/audio/DecodeHarness.h"

#ifdef ONDABAR_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

using namespace ondabar::audio;

namespace {

// The number of frames in one MPEG-1 Layer III frame, so the input arrives in the portions an MP3
// decoder yields.
constexpr size_t kBlockFrames = 1152;

// CPU time of the whole process, all threads included and waiting left out; only differences
// between two calls are used.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The channels carry different tones, so swapped or mixed channels would show up as error. Six
// tones of 0.1 stay within 0.6, and the phase offset i keeps them from all starting at zero
// together.
double tonesAt(double t, int channel, double maxHz) {
    static constexpr double kLeft[] = {100, 1000, 5000, 10000, 15000, 19000};
    static constexpr double kRight[] = {220, 3000, 7000, 12000, 17000, 20000};
    double v = 0;
    for (int i = 0; i < 6; ++i) {
        const double f = channel ? kRight[i] : kLeft[i];
        // Drops tones the lower rate cannot carry: at a limit of 3600 Hz the left channel keeps
        // 100 and 1000, the right one 220 and 3000.
        if (f < maxHz)
            v += 0.1 * std::sin(2 * std::numbers::pi * f * t + i);
    }
    return v;
}

// Samples f at exact times, interleaved. Calling it with the same f at the input and output rates
// gives both the test signal and the ideal result, with no resampling involved.
std::vector<float> signal(double rate, double seconds, const std::function<double(double, int)>& f) {
    const auto frames = static_cast<size_t>(seconds * rate);
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            out[2 * i + c] = static_cast<float>(f(static_cast<double>(i) / rate, c));
    return out;
}

// One resampler under test: streams `in` in blocks and returns all output; `held` is what only
// the end of the input brought out.
using Run =
    std::function<std::vector<float>(const std::vector<float>& in, double from, double to, size_t& held)>;

// If the resampler cannot be created, the result is empty and held is left as it was.
std::vector<float> runOurs(const std::vector<float>& in, double from, double to, size_t& held) {
    std::string error;
    auto r = Resampler::create(from, to, 2, error);
    if (!r) {
        std::fprintf(stderr, "resampler: %s\n", error.c_str());
        return {};
    }
    std::vector<float> out;
    // Room for 16384 stereo frames. The largest step up, 8000 to 44100 Hz, turns a block of 1152
    // frames into about 6350.
    std::vector<float> buffer(2 * 16384);
    const size_t frames = in.size() / 2;
    for (size_t pos = 0; pos < frames;) {
        size_t consumed = 0;
        const size_t n = std::min(kBlockFrames, frames - pos);
        const size_t produced = r->process(in.data() + 2 * pos, n, consumed, buffer.data(), 16384);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(2 * produced));
        // Advances by what was really consumed, so input that process() did not take is offered
        // again in the next round.
        pos += consumed;
    }
    const size_t before = out.size() / 2;
    // One call may not empty the resampler, so flushing goes on until it yields nothing; those
    // frames are what held counts.
    while (const size_t produced = r->flush(buffer.data(), 16384))
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(2 * produced));
    held = out.size() / 2 - before;
    return out;
}

#ifdef ONDABAR_HAVE_SAMPLERATE
Run samplerate(int type) {
    return [type](const std::vector<float>& in, double from, double to, size_t& held) {
        int error = 0;
        SRC_STATE* s = src_new(type, 2, &error);
        std::vector<float> out;
        std::vector<float> buffer(2 * 16384);
        const size_t frames = in.size() / 2;
        size_t before = 0;
        for (size_t pos = 0;;) {
            // n falls to 0 once all input is used. From then on each round passes end_of_input and
            // only collects the remaining output.
            const size_t n = std::min(kBlockFrames, frames - pos);
            SRC_DATA d{};
            d.data_in = in.data() + 2 * pos;
            d.input_frames = static_cast<long>(n);
            d.data_out = buffer.data();
            d.output_frames = 16384;
            // libsamplerate wants output rate over input rate, for example 44100 / 8000 = 5.5125.
            d.src_ratio = to / from;
            d.end_of_input = n == 0;
            // Notes the output length when the input first runs out, so that held covers only the
            // frames produced after it.
            if (n == 0 && before == 0)
                before = out.size() / 2;
            src_process(s, &d);
            out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * d.output_frames_gen);
            pos += static_cast<size_t>(d.input_frames_used);
            // Input used up and nothing more produced: the converter is drained.
            if (n == 0 && d.output_frames_gen == 0)
                break;
        }
        src_delete(s);
        held = out.size() / 2 - before;
        return out;
    };
}
#endif

// SNR in dB of `out` against `ideal` over the middle half, at the best lag within +-8 frames.
double snrDb(const std::vector<float>& out, const std::vector<float>& ideal, long* lagOut = nullptr) {
    const size_t n = std::min(out.size(), ideal.size()) / 2;
    double best = -1e9;
    // A positive lag means the output is late against the ideal signal. Trying several keeps a
    // small constant delay from being counted as noise.
    for (long lag = -8; lag <= 8; ++lag) {
        double error = 0;
        double power = 0;
        // Leaves out the first and last quarter, where the filter's start and end distort the
        // signal. This margin also keeps i + lag inside the output once n is at least 32.
        for (size_t i = n / 4; i < 3 * n / 4; ++i) {
            const long j = static_cast<long>(i) + lag;
            for (int c = 0; c < 2; ++c) {
                const double r = ideal[2 * i + c];
                const double d = out[2 * static_cast<size_t>(j) + c] - r;
                error += d * d;
                power += r * r;
            }
        }
        // The floor of 1e-30 avoids a division by zero when the signals are identical. Signal
        // power a million times the error power gives 60 dB.
        const double snr = 10 * std::log10(power / std::max(error, 1e-30));
        if (snr > best) {
            best = snr;
            // Written only when a lag improves the result, so the caller should set a starting
            // value.
            if (lagOut)
                *lagOut = lag;
        }
    }
    return best;
}

void rateFigures(const char* name, const Run& run) {
    for (const double from : {48000.0, 22050.0, 8000.0}) {
        const double to = 44100.0;
        // Gives 19845 Hz for 48000, 9922.5 Hz for 22050 and 3600 Hz for 8000.
        const double maxHz = std::min(from, to) / 2 * 0.9;
        const double seconds = 60;
        const auto in = signal(from, seconds, [&](double t, int c) { return tonesAt(t, c, maxHz); });
        size_t held = 0;
        // The clock encloses only the run; generating the signals is not charged to the resampler.
        const double start = cpuSeconds();
        const auto out = run(in, from, to, held);
        const double cpu = cpuSeconds() - start;
        const auto ideal = signal(to, seconds, [&](double t, int c) { return tonesAt(t, c, maxHz); });
        // Stays 0 when the rate goes up, as there is then no input above the output's Nyquist
        // frequency to test.
        double aliasDb = 0;
        if (from > to) {
            // A tone 1 kHz above the output's Nyquist frequency must not fold back.
            const auto above = signal(from, 10, [&](double t, int) {
                // 23050 Hz, which 48 kHz input can still carry. If it folded back at 44.1 kHz, it
                // would appear at 21050 Hz.
                return 0.5 * std::sin(2 * std::numbers::pi * (to / 2 + 1000) * t);
            });
            // A separate variable, so this second run does not overwrite the held figure of the
            // first.
            size_t ignored = 0;
            const auto folded = run(above, from, to, ignored);
            double power = 0;
            for (size_t i = folded.size() / 4; i < 3 * folded.size() / 4; ++i)
                power += folded[i] * folded[i];
            // The middle half holds folded.size() / 2 samples, so the quotient is their mean
            // power. 0.125 is the mean power of the input sine (0.5 squared, halved), and more
            // negative results mean stronger attenuation.
            aliasDb = 10 * std::log10(std::max(power / (folded.size() / 2.0), 1e-30) / 0.125);
        }
        std::printf(
            "%-22s %6.0f -> %5.0f  SNR %6.1f dB  above-Nyquist %7.1f dB  held %5.1f ms  %6.0f x real time\n",
            name, from, to, snrDb(out, ideal), aliasDb, static_cast<double>(held) / to * 1000, seconds / cpu);
    }
}

// State for wholeFile. It only points to the bytes, so the vector must outlive the decoding.
struct WholeInput {
    const std::vector<uint8_t>* bytes;
    bool given;
};

// Hands over the complete file as a single packet on the first call and reports zero packets on
// every later one.
AudioStatus wholeFile(AudioConverter*, uint32_t* packets, AudioBufferList* data,
                      AudioStreamPacketDescription** d, void* user) {
    auto& in = *static_cast<WholeInput*>(user);
    // No packet descriptions are supplied, because the frame boundaries inside the bytes are not
    // known here.
    if (d)
        *d = nullptr;
    if (in.given) {
        *packets = 0; // the end of the stream
        return kAudioOK;
    }
    // The cast is needed because mData is not a const pointer.
    data->mBuffers[0].mData = const_cast<uint8_t*>(in.bytes->data());
    data->mBuffers[0].mDataByteSize = static_cast<uint32_t>(in.bytes->size());
    *packets = 1;
    in.given = true;
    return kAudioOK;
}

// The converter's decode of an MP3 (undelimited bytes: the decoder finds the frames) against
// ffmpeg's.
void mp3Figures(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    // Only the format ID is filled in; rate and channel count stay zero.
    AudioStreamBasicDescription mp3{};
    mp3.mFormatID = kFormatMPEGLayer3;
    std::unique_ptr<AudioConverter> converter;
    if (AudioConverter::create(mp3, canonicalAudioStreamBasicDescription, converter) != kAudioOK)
        return;
    WholeInput input{&bytes, false};
    std::vector<float> ours;
    std::vector<int16_t> block(2 * 44100);
    for (;;) {
        // The count goes in as the room available and comes back as the frames delivered, so it
        // and the buffer list are set up afresh in each round.
        uint32_t frames = 44100;
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0] = {2, frames * 4, block.data()};
        if (converter->fillComplexBuffer(wholeFile, &input, &frames, &list, nullptr) != kAudioOK)
            break;
        for (uint32_t i = 0; i < 2 * frames; ++i)
            ours.push_back(static_cast<float>(block[i]) / 32768.0f);
        // A block that is not full marks the end of the stream.
        if (frames < 44100)
            break;
    }
    std::vector<float> reference;
    // Scaled by the same 32768 as our decode, so the SNR compares equal levels.
    for (const int16_t sample : ondabar::audio::test::referenceDecode(path))
        reference.push_back(static_cast<float>(sample) / 32768.0f);
    long lag = 0;
    const double snr = snrDb(ours, reference, &lag);
    const char* base = std::strrchr(path.c_str(), '/');
    std::printf("%-30s ours against ffmpeg's decode: SNR %.1f dB (lag %ld), %zu vs %zu frames\n",
                base ? base + 1 : path.c_str(), snr, lag, ours.size() / 2, reference.size() / 2);
}

} // namespace

int main(int argc, char** argv) {
    rateFigures("libsoxr (ours)", runOurs);
#ifdef ONDABAR_HAVE_SAMPLERATE
    rateFigures("libsamplerate fastest", samplerate(SRC_SINC_FASTEST));
    rateFigures("libsamplerate medium", samplerate(SRC_SINC_MEDIUM_QUALITY));
    rateFigures("libsamplerate best", samplerate(SRC_SINC_BEST_QUALITY));
#else
    std::printf("libsamplerate: not built (libsamplerate0-dev is not installed)\n");
#endif
    // Starts at 1 to skip the program name; without arguments only the rate figures are printed.
    for (int i = 1; i < argc; ++i)
        mp3Figures(argv[i]);
    return 0;
}
