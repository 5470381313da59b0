#pragma once

// Audio units: the processing nodes of an AudioGraph. A unit is described by a component
// description (type, subtype, manufacturer), is configured through properties (addressed by id,
// scope and element) and parameters (real-time values such as volume or an equalizer gain), and
// either accepts or refuses a proposed stream format, so that its user can put a format
// converter in front of it.
//
// Threads. Properties and parameters are set from control threads (any thread, one at a time per
// unit; the graph serialises its own calls). Parameter changes are published to the render thread
// without locks and take effect at the next rendered slice (volume ramps, equalizer coefficients
// are computed on the setting thread). Property changes that alter how a unit renders (stream
// formats, band count, frames per slice) take effect when the graph next builds its render plan:
// at AudioGraph::initialize, AudioGraph::update or AudioGraph::start.
//
// Processing follows a prepare / process / reset lifecycle: `prepare` (called by the graph when it
// builds a render plan, possibly on the render thread during an update) allocates everything a
// node needs; `RenderKernel::process` runs on the render thread and never allocates, locks or
// logs; `RenderKernel::reset` clears filter and resampler state.

#include "platform/audio/AudioTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace ondabar::audio {

// ---- Component descriptions -------------------------------------------------------------------

struct AudioComponentDescription {
    uint32_t componentType = 0;
    uint32_t componentSubType = 0;
    uint32_t componentManufacturer = 0; // 0 matches any manufacturer
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
};

inline constexpr uint32_t kUnitTypeOutput = fourCC("auou");
inline constexpr uint32_t kUnitSubTypeDefaultOutput = fourCC("def ");
inline constexpr uint32_t kUnitTypeMixer = fourCC("aumx");
inline constexpr uint32_t kUnitSubTypeMultiChannelMixer = fourCC("mcmx");
inline constexpr uint32_t kUnitTypeEffect = fourCC("aufx");
inline constexpr uint32_t kUnitSubTypeBandEqualizer = fourCC("nbeq");
inline constexpr uint32_t kUnitTypeFormatConverter = fourCC("aufc");
inline constexpr uint32_t kUnitSubTypeConverter = fourCC("conv");
// The manufacturer code of every unit this project provides.
inline constexpr uint32_t kUnitManufacturerOndabar = fourCC("onda");

// The four units the player's graph is built from; fixed for the whole program.
inline constexpr AudioComponentDescription kOutputUnitDescription{kUnitTypeOutput, kUnitSubTypeDefaultOutput,
                                                                  kUnitManufacturerOndabar, 0, 0};
inline constexpr AudioComponentDescription kMixerUnitDescription{
    kUnitTypeMixer, kUnitSubTypeMultiChannelMixer, kUnitManufacturerOndabar, 0, 0};
inline constexpr AudioComponentDescription kEqualizerUnitDescription{
    kUnitTypeEffect, kUnitSubTypeBandEqualizer, kUnitManufacturerOndabar, 0, 0};
inline constexpr AudioComponentDescription kConverterUnitDescription{
    kUnitTypeFormatConverter, kUnitSubTypeConverter, kUnitManufacturerOndabar, 0, 0};

// ---- Scopes, properties, parameters -----------------------------------------------------------

using AudioUnitScope = uint32_t;
inline constexpr AudioUnitScope kUnitScopeGlobal = 0;
inline constexpr AudioUnitScope kUnitScopeInput = 1;
inline constexpr AudioUnitScope kUnitScopeOutput = 2;

using AudioUnitPropertyId = uint32_t;
// Float64 Hz; input or output scope.
inline constexpr AudioUnitPropertyId kUnitPropertySampleRate = 2;
// AudioStreamBasicDescription; input or output scope. Setting it is how a format is proposed:
// a unit that cannot take the format refuses it with kAudioErrFormatNotSupported.
inline constexpr AudioUnitPropertyId kUnitPropertyStreamFormat = 8;
// uint32_t number of buses in a scope.
inline constexpr AudioUnitPropertyId kUnitPropertyElementCount = 11;
// uint32_t, global scope: the largest frame count one render call of this unit may ask for.
inline constexpr AudioUnitPropertyId kUnitPropertyMaximumFramesPerSlice = 14;
// uint32_t, global scope, equalizer only: number of active bands (1..kEqualizerMaxBands).
inline constexpr AudioUnitPropertyId kUnitPropertyEqualizerBandCount = 2200;

using AudioUnitParameterId = uint32_t;
// Mixer: linear gain 0..2 (1.0 unchanged); input or output scope, element 0. Ramped.
inline constexpr AudioUnitParameterId kMixerParamVolume = 0;
// Output: linear gain 0..1 of the output device (the sound server's stream volume where there
// is one, otherwise applied to the samples with a ramp); global or output scope, element 0.
inline constexpr AudioUnitParameterId kOutputParamVolume = 14;
// Equalizer, global scope, band i = 0..kEqualizerMaxBands-1:
inline constexpr AudioUnitParameterId kEqualizerParamGlobalGain = 0;    // dB, -96..24, 0 default
inline constexpr AudioUnitParameterId kEqualizerParamBypassBand = 1000; // + i; 0 or 1; 0 default
inline constexpr AudioUnitParameterId kEqualizerParamFilterType = 2000; // + i; EqualizerFilterType
inline constexpr AudioUnitParameterId kEqualizerParamFrequency = 3000;  // + i; Hz, 20..Nyquist
inline constexpr AudioUnitParameterId kEqualizerParamGain = 4000;       // + i; dB, -96..24; 0
inline constexpr AudioUnitParameterId kEqualizerParamBandwidth = 5000;  // + i; octaves, 0.05..5

inline constexpr uint32_t kEqualizerMaxBands = 32;
inline constexpr uint32_t kEqualizerDefaultBandCount = 16;
inline constexpr float kEqualizerDefaultBandwidthOctaves = 0.5f;

// Values of kEqualizerParamFilterType. The default is a peaking (parametric) filter.
enum class EqualizerFilterType : uint32_t { Peaking = 0, LowShelf = 1, HighShelf = 2 };

// The frames per slice a unit has until it is told otherwise.
inline constexpr uint32_t kDefaultMaximumFramesPerSlice = 4096;

// ---- Status codes -----------------------------------------------------------------------------

inline constexpr AudioStatus kAudioErrInvalidProperty = static_cast<AudioStatus>(fourCC("!prp"));
inline constexpr AudioStatus kAudioErrInvalidParameter = static_cast<AudioStatus>(fourCC("!par"));
inline constexpr AudioStatus kAudioErrInvalidScope = static_cast<AudioStatus>(fourCC("!scp"));
inline constexpr AudioStatus kAudioErrInvalidElement = static_cast<AudioStatus>(fourCC("!elt"));
inline constexpr AudioStatus kAudioErrInvalidPropertyValue = static_cast<AudioStatus>(fourCC("!val"));
inline constexpr AudioStatus kAudioErrInvalidPropertySize = static_cast<AudioStatus>(fourCC("!siz"));
inline constexpr AudioStatus kAudioErrFormatNotSupported = static_cast<AudioStatus>(fourCC("!fmt"));
inline constexpr AudioStatus kAudioErrNoComponent = static_cast<AudioStatus>(fourCC("!cmp"));
inline constexpr AudioStatus kAudioErrDeviceUnavailable = static_cast<AudioStatus>(fourCC("!dev"));
inline constexpr AudioStatus kAudioErrPrepareFailed = static_cast<AudioStatus>(fourCC("!prr"));

// ---- Render plumbing (used by the graph and the nodes) ----------------------------------------

// Flags of one render pass, as the render callback sees them (its ioActionFlags) and as they
// travel down the chain to the device.
using RenderFlags = uint32_t;
// In: the device is an offline one. It drops a block that holds no audio and asks for it again
// later, so a source may leave such a block out instead of filling it with silence; it wants
// whole blocks of audio, except at the very end of what the source has to give.
inline constexpr RenderFlags kRenderFlagOfflineRender = 1u << 0;
// Out: the block is silence the source made because it had no audio to give (waiting to start,
// an underrun, rebuffering, the end of a queue that is still filling). Nodes pass it on; a node
// that mixes real frames into the block clears it.
inline constexpr RenderFlags kRenderFlagOutputIsSilence = 1u << 4;

// What travels with one block through the chain: the flags, and how many leading frames of the
// block are audio (the rest is silence the source added because it had no more). A source that
// says nothing gives the whole block.
struct RenderPass {
    RenderFlags flags = 0;
    uint32_t audioFrames = 0;

    bool isOffline() const { return (flags & kRenderFlagOfflineRender) != 0; }
    bool isSilence() const { return (flags & kRenderFlagOutputIsSilence) != 0; }
    // An offline device drops a silent block: a node leaves its state untouched for it.
    bool isDropped() const { return isOffline() && isSilence(); }
};

// Where a node's input comes from during one render call. Render thread only.
class RenderInput {
public:
    // Writes `frames` frames of the node's input format to `destination` (interleaved, at least
    // frames * bytesPerFrame bytes): from the upstream node, from the input render callback, or
    // silence when the input is not connected. Sets `pass.audioFrames` and adds
    // kRenderFlagOutputIsSilence to `pass.flags` as the source says; the offline flag comes in
    // with `pass`. Never allocates, locks or logs.
    virtual void pull(uint32_t frames, void* destination, RenderPass& pass) noexcept = 0;

protected:
    ~RenderInput() = default;
};

// The prepared processing of one node for one pair of stream formats. Created by
// AudioUnit::prepare; used on the render thread only.
class RenderKernel {
public:
    virtual ~RenderKernel() = default;
    // Produces `frames` (<= the maximum frames the kernel was prepared for) frames of the node's
    // output format into `destination`, pulling its input from `input` with `pass`, which it
    // hands on (a node without a rate change keeps its audio frame count). For a block an offline
    // device drops (RenderPass::isDropped) it writes silence and leaves its filter, ramp and
    // resampler state as it was, so the block asked for again continues exactly. Never
    // allocates, locks or logs.
    virtual void process(RenderInput& input, uint32_t frames, void* destination,
                         RenderPass& pass) noexcept = 0;
    // Clears filter, ramp and resampler state.
    virtual void reset() noexcept {}
};

// ---- The unit interface -----------------------------------------------------------------------

class AudioUnit {
public:
    virtual ~AudioUnit() = default;
    AudioUnit(const AudioUnit&) = delete;
    AudioUnit& operator=(const AudioUnit&) = delete;

    virtual AudioComponentDescription description() const = 0;

    // Sets a property from `sizeBytes` bytes at `data`. Unknown id: kAudioErrInvalidProperty;
    // wrong size: kAudioErrInvalidPropertySize; a stream format the unit cannot take:
    // kAudioErrFormatNotSupported (the unit keeps its previous format).
    virtual AudioStatus setProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element,
                                    const void* data, uint32_t sizeBytes);
    // Copies a property into `data`; *ioSizeBytes is the room on entry and the size on return.
    virtual AudioStatus getProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element,
                                    void* data, uint32_t* ioSizeBytes) const;
    virtual AudioStatus setParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                     float value);
    virtual AudioStatus getParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                     float* value) const;

    // Typed conveniences over the property calls.
    AudioStatus setStreamFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) {
        return setProperty(kUnitPropertyStreamFormat, scope, 0, &format, sizeof format);
    }
    AudioStatus getStreamFormat(AudioUnitScope scope, AudioStreamBasicDescription* format) const {
        uint32_t size = sizeof *format;
        return getProperty(kUnitPropertyStreamFormat, scope, 0, format, &size);
    }
    AudioStatus setUInt32Property(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t value) {
        return setProperty(id, scope, 0, &value, sizeof value);
    }

    // The formats and frame limit the next render plan uses. Read by the graph under its lock.
    AudioStreamBasicDescription inputFormat() const;
    AudioStreamBasicDescription outputFormat() const;
    uint32_t maximumFramesPerSlice() const;

    // Allocates the processing for the unit's current formats. Called by the graph when it builds
    // a render plan (control thread, or the render thread during an update). Returns null and sets
    // *status when the unit cannot render them.
    virtual std::shared_ptr<RenderKernel> prepare(uint32_t maxFrames, AudioStatus* status) = 0;

protected:
    AudioUnit() = default;

    // Hooks for subclasses: whether a format can be taken on a scope, and what follows when it is.
    virtual bool acceptsFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) const = 0;
    virtual void formatChanged(AudioUnitScope scope) { (void)scope; }

    // Guarded by formatLock_ (a spin lock: formats are read by the graph, set by control code).
    void storeFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format);

private:
    mutable std::atomic_flag formatLock_ = ATOMIC_FLAG_INIT;
    AudioStreamBasicDescription inputFormat_ = canonicalAudioStreamBasicDescription;
    AudioStreamBasicDescription outputFormat_ = canonicalAudioStreamBasicDescription;
    std::atomic<uint32_t> maximumFramesPerSlice_{kDefaultMaximumFramesPerSlice};
};

// Formats the graph's units can take at all: linear PCM, native-endian, packed, interleaved,
// signed 16/32-bit integer or 32/64-bit float, 1..8 channels, 8 kHz..384 kHz.
bool isSupportedPcmFormat(const AudioStreamBasicDescription& format);
bool isFloat32Format(const AudioStreamBasicDescription& format);
// Interleaved float32 PCM with the given rate and channel count.
AudioStreamBasicDescription float32Format(double sampleRate, uint32_t channels);

} // namespace ondabar::audio
