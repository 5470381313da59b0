#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Short pieces of synthesized music for the demo library: melody, chords, bass and drums from
// oscillators and envelopes. Everything follows from the seed, with no platform randomness, so
// the same seed always gives the same samples.

namespace ondabar::station {

// A small, fast generator with a fixed sequence for a seed (splitmix64).
class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed)
        : state_(seed) {}
    uint64_t next();
    // Uniform in [low, high] (integers) or [0, 1) (real).
    int between(int low, int high);
    double unit();

private:
    uint64_t state_;
};

struct SynthPiece {
    int sampleRate = 44100;
    std::vector<int16_t> interleavedStereo; // frames × 2
    int tempoBpm = 0;
    double lengthSeconds = 0;
};

// Renders a piece between `minSeconds` and `maxSeconds` long (whole bars, so the exact length
// depends on the tempo drawn from the seed).
SynthPiece synthesizePiece(uint64_t seed, int minSeconds, int maxSeconds);

} // namespace ondabar::station
