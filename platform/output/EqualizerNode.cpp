#include "platform/output/EqualizerNode.h"

#include "platform/realtime/TripleBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace ondabar::audio {

// The coefficients travel to the render thread through a triple buffer.
class EqualizerNode::Publisher : public realtime::TripleBuffer<CoefficientSet> {};

// Here a is the square root of the linear gain, because numerator and denominator each contribute
// one factor of it: +6 dB gives a = 1.41 and a gain of a * a = 2.0 at the centre of a peak or on
// the plateau of a shelf. Shelves ignore bandwidthOctaves.
BiquadCoefficients rbjCoefficients(EqualizerFilterType type, double frequencyHz, double gainDb,
                                   double bandwidthOctaves, double sampleRate) {
    const double nyquist = sampleRate / 2;
    // The upper limit keeps w0 below pi, so sinW0 stays positive and can be divided by below. At
    // 48000 Hz the highest usable frequency is 22800 Hz.
    const double f = std::clamp(frequencyHz, 10.0, nyquist * 0.95);
    const double bw = std::clamp(bandwidthOctaves, 0.05, 5.0);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2 * std::numbers::pi * f / sampleRate;
    const double cosW0 = std::cos(w0);
    const double sinW0 = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    if (type == EqualizerFilterType::Peaking) {
        // Turns a bandwidth in octaves into the filter's width; w0 / sinW0 makes up for the
        // narrowing of the digital response towards Nyquist. One octave at a low frequency gives
        // sinh(0.347) = 0.354 times sinW0, which is a Q of about 1.41.
        const double alpha = sinW0 * std::sinh(std::numbers::ln2 / 2 * bw * w0 / sinW0);
        b0 = 1 + alpha * a;
        b1 = -2 * cosW0;
        b2 = 1 - alpha * a;
        a0 = 1 + alpha / a;
        a1 = -2 * cosW0;
        a2 = 1 - alpha / a;
    } else {
        // Shelves with slope 1.
        const double alpha = sinW0 / 2 * std::sqrt(2.0);
        const double sq = 2 * std::sqrt(a) * alpha;
        // The two shelves mirror each other through the sign of cosW0. The low shelf has gain a *
        // a at 0 Hz and 1 at Nyquist, the high shelf the reverse.
        if (type == EqualizerFilterType::LowShelf) {
            b0 = a * ((a + 1) - (a - 1) * cosW0 + sq);
            b1 = 2 * a * ((a - 1) - (a + 1) * cosW0);
            b2 = a * ((a + 1) - (a - 1) * cosW0 - sq);
            a0 = (a + 1) + (a - 1) * cosW0 + sq;
            a1 = -2 * ((a - 1) + (a + 1) * cosW0);
            a2 = (a + 1) + (a - 1) * cosW0 - sq;
        } else {
            b0 = a * ((a + 1) + (a - 1) * cosW0 + sq);
            b1 = -2 * a * ((a - 1) + (a + 1) * cosW0);
            b2 = a * ((a + 1) + (a - 1) * cosW0 - sq);
            a0 = (a + 1) - (a - 1) * cosW0 + sq;
            a1 = 2 * ((a - 1) - (a + 1) * cosW0);
            a2 = (a + 1) - (a - 1) * cosW0 - sq;
        }
    }
    return BiquadCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

namespace {

// Filters in place, band after band (transposed direct form II, double state per channel).
class EqualizerKernel final : public RenderKernel {
public:
    EqualizerKernel(EqualizerNode::Publisher& publisher, uint32_t channels)
        : publisher_(publisher)
        , channels_(channels)
        , state_(static_cast<size_t>(kEqualizerMaxBands) * channels * 2, 0.0) {}

    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override;
    void reset() noexcept override { std::fill(state_.begin(), state_.end(), 0.0); }

private:
    // Held by reference and owned by the node, so the node must outlive every kernel it has
    // prepared.
    EqualizerNode::Publisher& publisher_;
    const uint32_t channels_;
    // Sized for kEqualizerMaxBands rather than the current band count, so a new band count needs
    // no allocation on the render thread.
    std::vector<double> state_; // [band][channel][z1, z2], render thread only
};

} // namespace

// Defined after the kernel so it can reach the publisher's reader side.
void EqualizerKernel::process(RenderInput& input, uint32_t frames, void* destination,
                              RenderPass& pass) noexcept {
    input.pull(frames, destination, pass);
    // A block the device drops is not filtered: the filters' state stays with the audio before it.
    if (pass.isDropped())
        return;
    // Fetched once per block, so that all bands and the global gain of a block come from the same
    // set.
    const EqualizerNode::CoefficientSet& set = publisher_.latest();
    auto* samples = static_cast<float*>(destination);
    for (uint32_t b = 0; b < set.activeBandCount; ++b) {
        const BiquadCoefficients& k = set.bands[b];
        // Indexed by band number, not by position in the set. With bands 0 and 3 active in stereo,
        // the second filter (b = 1) uses the state at 3 * 2 * 2 = 12.
        double* z = &state_[static_cast<size_t>(set.bandIndex[b]) * channels_ * 2];
        if (channels_ == 2) {
            // The common case in one pass over the frames, both channels side by side.
            double l1 = z[0], l2 = z[1], r1 = z[2], r2 = z[3];
            for (uint32_t i = 0; i < frames; ++i) {
                const double xl = samples[2 * i], xr = samples[2 * i + 1];
                const double yl = k.b0 * xl + l1, yr = k.b0 * xr + r1;
                // The order matters: l1 and r1 need the previous l2 and r2, which the next two
                // lines overwrite.
                l1 = k.b1 * xl - k.a1 * yl + l2;
                r1 = k.b1 * xr - k.a1 * yr + r2;
                l2 = k.b2 * xl - k.a2 * yl;
                r2 = k.b2 * xr - k.a2 * yr;
                samples[2 * i] = static_cast<float>(yl);
                samples[2 * i + 1] = static_cast<float>(yr);
            }
            z[0] = l1, z[1] = l2, z[2] = r1, z[3] = r2;
        } else {
            for (uint32_t c = 0; c < channels_; ++c) {
                double z1 = z[2 * c], z2 = z[2 * c + 1];
                for (uint32_t i = 0; i < frames; ++i) {
                    float& sample = samples[static_cast<size_t>(i) * channels_ + c];
                    const double x = sample;
                    const double y = k.b0 * x + z1;
                    z1 = k.b1 * x - k.a1 * y + z2;
                    z2 = k.b2 * x - k.a2 * y;
                    sample = static_cast<float>(y);
                }
                z[2 * c] = z1;
                z[2 * c + 1] = z2;
            }
        }
        // Keep denormals out of the feedback path.
        for (uint32_t j = 0; j < channels_ * 2; ++j)
            if (std::abs(z[j]) < 1e-30)
                z[j] = 0.0;
    }
    // A global gain of 0 dB gives exactly 1.0, so the exact comparison skips this loop. Nothing is
    // limited here: boosted samples may go beyond -1 to 1.
    if (set.globalGainLinear != 1.0f) {
        const size_t count = static_cast<size_t>(frames) * channels_;
        for (size_t i = 0; i < count; ++i)
            samples[i] *= set.globalGainLinear;
    }
}

// Publishes an initial set, so the render side has one before any parameter is touched; with all
// gains at 0 dB it holds no active band. The band frequencies double up to band 9, where 16384 Hz
// is capped to 16000, and would start again at 32 Hz with band 10.
EqualizerNode::EqualizerNode()
    : publisher_(std::make_unique<Publisher>()) {
    storeFormat(kUnitScopeInput, float32Format(kCanonicalSampleRate, kCanonicalChannelCount));
    storeFormat(kUnitScopeOutput, float32Format(kCanonicalSampleRate, kCanonicalChannelCount));
    // Default band frequencies spread over the audible range, one octave apart from 32 Hz.
    for (uint32_t i = 0; i < kEqualizerMaxBands; ++i)
        bands_[i].frequencyHz = static_cast<float>(std::min(32.0 * std::pow(2.0, i % 10), 16000.0));
    std::lock_guard lock(parameterMutex_);
    publishLocked();
}

// Defined here because unique_ptr needs the complete Publisher type to delete it, and the header
// only declares it.
EqualizerNode::~EqualizerNode() = default;

bool EqualizerNode::acceptsFormat(AudioUnitScope, const AudioStreamBasicDescription& format) const {
    return isFloat32Format(format);
}

void EqualizerNode::formatChanged(AudioUnitScope scope) {
    // Input and output always carry the same format.
    const AudioStreamBasicDescription format = scope == kUnitScopeInput ? inputFormat() : outputFormat();
    storeFormat(scope == kUnitScopeInput ? kUnitScopeOutput : kUnitScopeInput, format);
    std::lock_guard lock(parameterMutex_);
    // Coefficients depend on the sample rate but not on the channel count, so a change of channels
    // alone publishes nothing.
    if (sampleRate_ != format.mSampleRate) {
        sampleRate_ = format.mSampleRate;
        publishLocked();
    }
}

AudioStatus EqualizerNode::setProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element,
                                       const void* data, uint32_t sizeBytes) {
    if (id != kUnitPropertyEqualizerBandCount)
        return AudioUnit::setProperty(id, scope, element, data, sizeBytes);
    if (scope != kUnitScopeGlobal)
        return kAudioErrInvalidScope;
    if (!data || sizeBytes != sizeof(uint32_t))
        return kAudioErrInvalidPropertySize;
    uint32_t count;
    std::memcpy(&count, data, sizeof count);
    if (count < 1 || count > kEqualizerMaxBands)
        return kAudioErrInvalidPropertyValue;
    std::lock_guard lock(parameterMutex_);
    // Bands beyond the count keep their settings: going from 10 bands to 5 and back brings bands 5
    // to 9 back as they were.
    bandCount_ = count;
    publishLocked();
    return kAudioOK;
}

// For the band count, ioSizeBytes carries the buffer's capacity in and the bytes written out; it
// is left alone on an error.
AudioStatus EqualizerNode::getProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element,
                                       void* data, uint32_t* ioSizeBytes) const {
    if (id != kUnitPropertyEqualizerBandCount)
        return AudioUnit::getProperty(id, scope, element, data, ioSizeBytes);
    if (scope != kUnitScopeGlobal)
        return kAudioErrInvalidScope;
    if (!data || !ioSizeBytes || *ioSizeBytes < sizeof(uint32_t))
        return kAudioErrInvalidPropertySize;
    std::lock_guard lock(parameterMutex_);
    std::memcpy(data, &bandCount_, sizeof bandCount_);
    *ioSizeBytes = sizeof bandCount_;
    return kAudioOK;
}

// Gains and bandwidth out of range are clamped, while a non-finite value or a frequency of zero or
// less is refused. A refused call returns before publishLocked and leaves the settings unchanged.
// Bands at or above the current band count can be set too, and take effect once the count includes
// them.
AudioStatus EqualizerNode::setParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                        float value) {
    if (scope != kUnitScopeGlobal)
        return kAudioErrInvalidScope;
    if (element != 0)
        return kAudioErrInvalidElement;
    if (!std::isfinite(value))
        return kAudioErrInvalidPropertyValue;
    std::lock_guard lock(parameterMutex_);
    if (id == kEqualizerParamGlobalGain) {
        globalGainDb_ = std::clamp(value, -96.0f, 24.0f);
        publishLocked();
        return kAudioOK;
    }
    // The id holds the kind in its thousands and the band in the rest: 2003 splits into kind 2000
    // and band 3.
    const uint32_t kind = id / 1000 * 1000;
    const uint32_t band = id % 1000;
    if (band >= kEqualizerMaxBands)
        return kAudioErrInvalidParameter;
    Band& b = bands_[band];
    switch (kind) {
    case kEqualizerParamBypassBand:
        b.bypassed = value != 0.0f;
        break;
    case kEqualizerParamFilterType: {
        const auto type = static_cast<uint32_t>(value);
        if (value < 0 || type > static_cast<uint32_t>(EqualizerFilterType::HighShelf))
            return kAudioErrInvalidPropertyValue;
        b.type = static_cast<EqualizerFilterType>(type);
        break;
    }
    case kEqualizerParamFrequency:
        if (value <= 0)
            return kAudioErrInvalidPropertyValue;
        // Stored without regard to the sample rate; rbjCoefficients applies that limit. A band at
        // 20000 Hz is filtered at 15200 Hz while the rate is 32000, and at its own frequency again
        // at 48000.
        b.frequencyHz = value;
        break;
    case kEqualizerParamGain:
        b.gainDb = std::clamp(value, -96.0f, 24.0f);
        break;
    case kEqualizerParamBandwidth:
        b.bandwidthOctaves = std::clamp(value, 0.05f, 5.0f);
        break;
    default:
        return kAudioErrInvalidParameter;
    }
    publishLocked();
    return kAudioOK;
}

// Returns the settings as stored, after the clamping in setParameter but before the frequency
// limit that rbjCoefficients applies.
AudioStatus EqualizerNode::getParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                        float* value) const {
    if (scope != kUnitScopeGlobal)
        return kAudioErrInvalidScope;
    if (element != 0 || !value)
        return kAudioErrInvalidElement;
    std::lock_guard lock(parameterMutex_);
    if (id == kEqualizerParamGlobalGain) {
        *value = globalGainDb_;
        return kAudioOK;
    }
    const uint32_t kind = id / 1000 * 1000;
    const uint32_t band = id % 1000;
    if (band >= kEqualizerMaxBands)
        return kAudioErrInvalidParameter;
    const Band& b = bands_[band];
    switch (kind) {
    case kEqualizerParamBypassBand:
        *value = b.bypassed ? 1.0f : 0.0f;
        return kAudioOK;
    case kEqualizerParamFilterType:
        *value = static_cast<float>(static_cast<uint32_t>(b.type));
        return kAudioOK;
    case kEqualizerParamFrequency:
        *value = b.frequencyHz;
        return kAudioOK;
    case kEqualizerParamGain:
        *value = b.gainDb;
        return kAudioOK;
    case kEqualizerParamBandwidth:
        *value = b.bandwidthOctaves;
        return kAudioOK;
    default:
        return kAudioErrInvalidParameter;
    }
}

// The caller must hold parameterMutex_, which protects the settings read here and also keeps
// publishers from overlapping.
void EqualizerNode::publishLocked() {
    CoefficientSet set;
    for (uint32_t i = 0; i < bandCount_; ++i) {
        const Band& b = bands_[i];
        // At 0 dB numerator and denominator are equal and the filter would pass its input
        // unchanged, so leaving it out saves work. The remaining bands are packed: with only 0 and
        // 2 active, bandIndex starts 0, 2 and activeBandCount is 2.
        if (b.bypassed || b.gainDb == 0.0f)
            continue;
        set.bandIndex[set.activeBandCount] = i;
        set.bands[set.activeBandCount++] =
            rbjCoefficients(b.type, b.frequencyHz, b.gainDb, b.bandwidthOctaves, sampleRate_);
    }
    set.globalGainLinear = static_cast<float>(std::pow(10.0, globalGainDb_ / 20.0));
    publisher_->publish(set);
}

std::shared_ptr<RenderKernel> EqualizerNode::prepare(uint32_t, AudioStatus* status) {
    const AudioStreamBasicDescription format = inputFormat();
    if (!isFloat32Format(format)) {
        *status = kAudioErrFormatNotSupported;
        return nullptr;
    }
    *status = kAudioOK;
    // The new kernel starts with cleared filter state and a fixed channel count, so a different
    // channel count needs a new kernel. The maximum frame count is not needed, since filtering
    // happens in the destination buffer.
    return std::make_shared<EqualizerKernel>(*publisher_, format.mChannelsPerFrame);
}

} // namespace ondabar::audio
