#pragma once

// An N-band equalizer: one RBJ biquad per band (peaking by default; low or high shelf by the
// filter-type parameter), processed in series on interleaved float32 PCM of 1 to 8 channels.
// It accepts float32 only, so a converter goes in front of it in an integer chain; its input and
// output formats are always the same (setting one sets both).
//
// Band parameters (frequency, gain in dB, bandwidth in octaves, type, bypass) and the global gain
// are set on control threads; each change recomputes the coefficients there and publishes the
// whole set to the render thread through a lock-free triple buffer, so the render thread never
// computes a coefficient and never sees half a set. A band whose gain is 0 dB or that is
// bypassed is skipped.

#include "platform/output/AudioUnit.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace ondabar::audio {

struct BiquadCoefficients {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0; // normalised by a0
};

// Coefficients of one RBJ filter at `sampleRate`.
BiquadCoefficients rbjCoefficients(EqualizerFilterType type, double frequencyHz, double gainDb,
                                   double bandwidthOctaves, double sampleRate);

class EqualizerNode final : public AudioUnit {
public:
    EqualizerNode();
    ~EqualizerNode() override;

    AudioComponentDescription description() const override { return kEqualizerUnitDescription; }
    AudioStatus setProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element, const void* data,
                            uint32_t sizeBytes) override;
    AudioStatus getProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element, void* data,
                            uint32_t* ioSizeBytes) const override;
    AudioStatus setParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                             float value) override;
    AudioStatus getParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                             float* value) const override;
    std::shared_ptr<RenderKernel> prepare(uint32_t maxFrames, AudioStatus* status) override;

    // What the render thread filters with: the active bands in order and the global gain.
    struct CoefficientSet {
        std::array<BiquadCoefficients, kEqualizerMaxBands> bands{};
        uint32_t activeBandCount = 0;
        // The band number of each active filter, so a band keeps its filter state when another
        // band is bypassed or restored.
        std::array<uint32_t, kEqualizerMaxBands> bandIndex{};
        float globalGainLinear = 1.0f;
    };
    class Publisher; // lock-free triple buffer of CoefficientSet

protected:
    bool acceptsFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) const override;
    void formatChanged(AudioUnitScope scope) override;

private:
    struct Band {
        float frequencyHz = 1000;
        float gainDb = 0;
        float bandwidthOctaves = kEqualizerDefaultBandwidthOctaves;
        EqualizerFilterType type = EqualizerFilterType::Peaking;
        bool bypassed = false;
    };
    void publishLocked();

    mutable std::mutex parameterMutex_; // guards bands_, bandCount_, globalGainDb_, sampleRate_
    std::array<Band, kEqualizerMaxBands> bands_{};
    uint32_t bandCount_ = kEqualizerDefaultBandCount;
    float globalGainDb_ = 0;
    double sampleRate_ = kCanonicalSampleRate;
    std::unique_ptr<Publisher> publisher_; // written under parameterMutex_, read by the render thread
};

} // namespace ondabar::audio
