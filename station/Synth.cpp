#include "station/Synth.h"

#include "platform/realtime/SampleConversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace ondabar::station {

namespace {

constexpr int kSampleRate = 44100;
constexpr size_t kSineTableSize = 4096;

// Built on the first call. The extra last entry closes the circle, so interpolation in the last
// interval has a right-hand neighbour to read.
const std::array<float, kSineTableSize + 1>& sineTable() {
    static const auto table = [] {
        std::array<float, kSineTableSize + 1> t{};
        for (size_t i = 0; i <= kSineTableSize; ++i) {
            t[i] = static_cast<float>(
                std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / kSineTableSize));
        }
        return t;
    }();
    return table;
}

// Sine of a phase in turns (any real), by table with linear interpolation.
inline float sineTurns(double phase) {
    // Subtracting the floor also handles negative phases: -0.25 becomes 0.75, position 3072, where
    // the table holds -1.
    const double wrapped = phase - std::floor(phase);
    const double position = wrapped * kSineTableSize;
    const auto index = static_cast<size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(index));
    const auto& t = sineTable();
    return t[index] + (t[index + 1] - t[index]) * fraction;
}

// Twelve notes make an octave and 69 is 440 Hz, so 81 gives 880 Hz.
double midiToHz(double note) {
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

enum class Voice { Lead, Pad, Bass, Kick, Snare, Hat };

// One sound, with times in frames from the start of the piece. Kick and Hat notes carry 0 as `hz`
// because their sound does not depend on it.
struct Note {
    int64_t startFrame;
    int64_t lengthFrames;
    double hz;
    float gain;
    float pan; // -1 left … 1 right
    Voice voice;
};

class Mixer {
public:
    explicit Mixer(int64_t frames)
        : left_(static_cast<size_t>(frames))
        , right_(static_cast<size_t>(frames)) {}

    // Adds one note to what is already in the buffers. A note running past the end of the piece is
    // cut there, and since `remaining` counts to the cut, its release still fades to nearly zero.
    // Noise is drawn per frame, so a snare or hat changes the noise of those rendered after it.
    void render(const Note& note, SeededRandom& noise) {
        const int64_t frames = static_cast<int64_t>(left_.size());
        const int64_t end = std::min(frames, note.startFrame + note.lengthFrames);
        // The two gains add up to the note's gain: 0.10 at pan -0.5 gives 0.075 left and 0.025
        // right.
        const float leftGain = note.gain * (1.0f - note.pan) * 0.5f;
        const float rightGain = note.gain * (1.0f + note.pan) * 0.5f;
        const double step = note.hz / kSampleRate;
        double phase = 0;
        float lowpass = 0;
        float previousNoise = 0;
        for (int64_t f = note.startFrame; f < end; ++f) {
            const double t = static_cast<double>(f - note.startFrame) / kSampleRate;
            const double remaining = static_cast<double>(end - f) / kSampleRate;
            float sample = 0;
            switch (note.voice) {
            case Voice::Lead: {
                // A 10 ms attack and a 20 ms release around an exponential decay; without these
                // ramps the note would start and stop with a click.
                const float env = static_cast<float>(std::min(1.0, t / 0.01) * std::exp(-3.0 * t) *
                                                     std::min(1.0, remaining / 0.02));
                const float vibrato = static_cast<float>(0.002 * sineTurns(t * 5.5));
                sample =
                    env * (sineTurns(phase) + 0.35f * sineTurns(2 * phase) + 0.15f * sineTurns(3 * phase));
                // The phase is accumulated rather than computed from `t`, so the vibrato bends the
                // pitch without jumps in the waveform.
                phase += step * (1.0 + vibrato);
                break;
            }
            case Voice::Pad: {
                const float env = static_cast<float>(std::min(1.0, t / 0.3) * std::min(1.0, remaining / 0.3));
                // A soft saw from four partials, smoothed further by a one-pole filter.
                const float raw = sineTurns(phase) + 0.5f * sineTurns(2 * phase) +
                                  0.33f * sineTurns(3 * phase) + 0.25f * sineTurns(4 * phase);
                // Each frame moves a fifth of the way to the input: a steady 1 gives 0.2, 0.36,
                // 0.488 and so on.
                lowpass += 0.2f * (raw - lowpass);
                sample = env * lowpass;
                phase += step * (1.0 + 0.003 * sineTurns(t * 0.7));
                break;
            }
            case Voice::Bass: {
                const float env = static_cast<float>(std::min(1.0, t / 0.005) * std::exp(-4.0 * t) *
                                                     std::min(1.0, remaining / 0.01));
                const float s = sineTurns(phase);
                // The sign term mixes in a square wave of height 0.15, which adds overtones to the
                // plain sine.
                sample = env * (s + 0.3f * (s > 0 ? 1.0f : -1.0f) * 0.5f);
                phase += step;
                break;
            }
            case Voice::Kick: {
                // The pitch drops from 135 Hz at the start to about 49.5 Hz after 0.1 s and
                // settles towards 45 Hz.
                const double hz = 45.0 + 90.0 * std::exp(-t * 30.0);
                sample = static_cast<float>(std::exp(-t * 9.0)) * sineTurns(phase);
                phase += hz / kSampleRate;
                break;
            }
            case Voice::Snare: {
                const auto white = static_cast<float>(noise.unit() * 2.0 - 1.0);
                sample = static_cast<float>(std::exp(-t * 22.0)) * (0.8f * white + 0.4f * sineTurns(phase));
                phase += step;
                break;
            }
            case Voice::Hat: {
                const auto white = static_cast<float>(noise.unit() * 2.0 - 1.0);
                // Taking the difference of neighbouring noise values weakens the low frequencies
                // and leaves a thin hiss.
                sample = static_cast<float>(std::exp(-t * 70.0)) * (white - previousNoise);
                previousNoise = white;
                break;
            }
            }
            left_[static_cast<size_t>(f)] += sample * leftGain;
            right_[static_cast<size_t>(f)] += sample * rightGain;
        }
    }

    std::vector<int16_t> finish() const {
        float peak = 1e-6f;
        for (size_t i = 0; i < left_.size(); ++i) {
            peak = std::max({peak, std::fabs(left_[i]), std::fabs(right_[i])});
        }
        const float scale = 0.85f * 32767.0f / peak;
        const size_t frames = left_.size();
        const size_t fadeFrames = std::min<size_t>(frames / 4, kSampleRate * 3 / 2);
        std::vector<int16_t> out(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            float fade = 1.0f;
            if (i < 441) {
                fade = static_cast<float>(i) / 441.0f;
            } else if (i + fadeFrames > frames) {
                fade = static_cast<float>(frames - i) / static_cast<float>(fadeFrames);
            }
            out[2 * i] = realtime::roundToS16(left_[i] * scale * fade);
            out[2 * i + 1] = realtime::roundToS16(right_[i] * scale * fade);
        }
        return out;
    }

private:
    std::vector<float> left_;
    std::vector<float> right_;
};

} // namespace

uint64_t SeededRandom::next() {
    // Only this addition changes the state; the lines below scramble a copy. Unsigned overflow
    // wraps, which the sequence relies on.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Needs `low` not above `high`. between(84, 132) has 49 outcomes, and a draw with remainder 10
// gives 94.
int SeededRandom::between(int low, int high) {
    return low + static_cast<int>(next() % static_cast<uint64_t>(high - low + 1));
}

double SeededRandom::unit() {
    // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53, so 1.0 is never
    // reached.
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
}

SynthPiece synthesizePiece(uint64_t seed, int minSeconds, int maxSeconds) {
    SeededRandom random(seed);
    SynthPiece piece;
    piece.tempoBpm = random.between(84, 132);
    const double beatFrames = 60.0 * kSampleRate / piece.tempoBpm;
    const double barFrames = 4 * beatFrames;
    // At 120 BPM a bar is 88200 frames (2 s), so 30 to 45 seconds allows 15 to 22 bars. When no
    // whole bar count fits the range, the minimum wins and the piece can exceed `maxSeconds`.
    const int minBars = std::max(1, static_cast<int>(std::ceil(minSeconds * kSampleRate / barFrames)));
    const int maxBars = std::max(minBars, static_cast<int>(std::floor(maxSeconds * kSampleRate / barFrames)));
    const int bars = random.between(minBars, maxBars);
    const auto totalFrames = static_cast<int64_t>(bars * barFrames);
    piece.lengthSeconds = static_cast<double>(totalFrames) / kSampleRate;

    static constexpr std::array<int, 7> kMajor = {0, 2, 4, 5, 7, 9, 11};
    static constexpr std::array<int, 7> kMinor = {0, 2, 3, 5, 7, 8, 10};
    const auto& scale = random.between(0, 1) == 0 ? kMajor : kMinor;
    const int root = random.between(45, 56);
    static constexpr std::array<std::array<int, 4>, 6> kProgressions = {
        {{0, 4, 5, 3}, {0, 5, 3, 4}, {0, 3, 4, 3}, {5, 3, 0, 4}, {0, 2, 3, 4}, {0, 5, 1, 4}}};
    const auto& progression = kProgressions[static_cast<size_t>(random.between(0, 5))];
    // Turns a scale step into a note number, seven steps to the octave. With root 48 in major,
    // degree 9 is octave 1, index 2: 48 + 12 + 4 = 64. Negative degrees round down, so -1 is the
    // seventh step of the octave below.
    auto degreeNote = [&](int degree) {
        const int octave = degree >= 0 ? degree / 7 : -((-degree + 6) / 7);
        const int index = degree - octave * 7;
        return root + 12 * octave + scale[static_cast<size_t>(index)];
    };
    const bool halfTimeDrums = random.between(0, 3) == 0;
    const float leadPan = static_cast<float>(random.unit() * 0.6 - 0.3);

    std::vector<Note> notes;
    int melodyDegree = random.between(7, 11);
    for (int bar = 0; bar < bars; ++bar) {
        const int chord = progression[static_cast<size_t>(bar % 4)];
        const auto barStart = static_cast<int64_t>(bar * barFrames);
        // Every second scale step from the chord's degree makes a triad, spread left, centre and
        // right.
        for (int voice = 0; voice < 3; ++voice) {
            notes.push_back({barStart, static_cast<int64_t>(barFrames),
                             midiToHz(degreeNote(chord + 2 * voice) + 12), 0.10f,
                             -0.5f + 0.5f * static_cast<float>(voice), Voice::Pad});
        }
        for (int beat = 0; beat < 4; ++beat) {
            // Computed from the fractional beat length each time, so truncation to whole frames
            // does not add up over the piece.
            const auto beatStart = static_cast<int64_t>(barStart + beat * beatFrames);
            notes.push_back({beatStart, static_cast<int64_t>(beatFrames * 0.9),
                             midiToHz(degreeNote(chord) - 12), 0.35f, 0.0f, Voice::Bass});
            // Normally the kick falls on beats 0 and 2 and the snare on 1 and 3; in half time it
            // is kick on 0 and snare on 2.
            if (beat == 0 || (!halfTimeDrums && beat == 2)) {
                notes.push_back({beatStart, static_cast<int64_t>(beatFrames), 0, 0.9f, 0.0f, Voice::Kick});
            }
            if (beat == (halfTimeDrums ? 2 : 1) || (!halfTimeDrums && beat == 3)) {
                notes.push_back(
                    {beatStart, static_cast<int64_t>(beatFrames * 0.5), 190, 0.35f, 0.1f, Voice::Snare});
            }
            for (int eighth = 0; eighth < 2; ++eighth) {
                const auto start = static_cast<int64_t>(beatStart + eighth * beatFrames / 2);
                notes.push_back({start, static_cast<int64_t>(beatFrames / 4), 0, eighth ? 0.12f : 0.2f, -0.3f,
                                 Voice::Hat});
                // Skips only the melody and its random draws; the hat is already in the list.
                if (bar % 8 == 7 && beat >= 2) {
                    continue; // a breath at the end of every phrase
                }
                if (random.unit() < 0.72) {
                    melodyDegree += random.between(-2, 2);
                    // The melody is a random walk, and the clamp keeps it from drifting out of its
                    // range.
                    melodyDegree = std::clamp(melodyDegree, 4, 15);
                    const bool isLong = random.unit() < 0.25;
                    notes.push_back({start, static_cast<int64_t>(beatFrames * (isLong ? 1.0 : 0.5)),
                                     midiToHz(degreeNote(melodyDegree) + 12), 0.30f, leadPan, Voice::Lead});
                }
            }
        }
    }
    Mixer mixer(totalFrames);
    // A separate sequence from the same seed: changing how much noise the drums use leaves the
    // composition alone.
    SeededRandom noise(seed ^ 0x5DEECE66DULL);
    for (const Note& note : notes) {
        mixer.render(note, noise);
    }
    piece.interleavedStereo = mixer.finish();
    return piece;
}

} // namespace ondabar::station
