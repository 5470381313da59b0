#pragma once

// Builds and drives a graph the way the player does: the same units, the same order, the same
// format negotiation with converter nodes, and an equalizer switch applied from inside the render
// callback. Tests use it to check that the graph supports exactly that use.

#include "platform/output/AudioGraph.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ondabar::audio::testing {

struct DriverOptions {
    bool enableVolumeMixer = false;
    std::array<float, 24> equalizerBandFrequencies{}; // ends at the first 0.0
};

class GraphDriver {
public:
    // `fill` writes the canonical frames the callback hands to the graph (interleaved s16 stereo).
    using Fill = std::function<void(int16_t* samples, uint32_t frames)>;
    // A source that says how much of each block is audio, as the player's callback does: it
    // writes the block and answers its leading audio frames (0: none, the block is flagged as
    // silence). `offline` is the device's kRenderFlagOfflineRender.
    using AudioSource = std::function<uint32_t(int16_t* samples, uint32_t frames, bool offline)>;

    GraphDriver(DriverOptions options, OutputDeviceFactory deviceFactory, Fill fill);
    ~GraphDriver();

    void createAudioGraph();
    void createEqUnit();
    void createMixerUnit();
    void createOutputUnit();
    void connectGraph();
    void setOutputCallbackForFirstNode(AudioNodeId firstNode, AudioUnit* firstUnit);
    void connectNodes(AudioNodeId sourceNode, AudioNodeId destinationNode, AudioUnit* sourceUnit,
                      AudioUnit* destinationUnit);
    AudioNodeId createConverterNode(const AudioStreamBasicDescription& sourceFormat,
                                    const AudioStreamBasicDescription& destinationFormat);
    bool startAudioGraph();
    void stopAudioGraph();
    void setVolume(float v);
    void setGain(float gainDb, int32_t band);
    void setEqualizerEnabled(bool flag) { equalizerEnabled.store(flag); }

    static AudioStatus outputRenderCallback(void* ref, RenderFlags* flags, const AudioTimeStamp* timeStamp,
                                            uint32_t bus, uint32_t frames, AudioBufferList* ioData);

    const DriverOptions options;
    Fill fill;
    AudioSource audioSource; // used instead of `fill` when set (before starting)

    float volume = 1.0f;
    std::atomic<bool> equalizerOn{false};
    std::atomic<bool> equalizerEnabled{false};
    std::vector<AudioNodeId> converterNodes; // changed by connectGraph (also on the render thread)
    std::unique_ptr<AudioGraph> audioGraph;
    AudioNodeId eqNode = 0, mixerNode = 0, outputNode = 0;
    AudioUnit* eqUnit = nullptr;
    AudioUnit* mixerUnit = nullptr;
    AudioUnit* outputUnit = nullptr;
    uint32_t eqBandCount = 0;

    // What happened, for the tests.
    std::atomic<int> errorCount{0};
    std::atomic<AudioStatus> lastError{kAudioOK};
    std::atomic<uint64_t> callbackCount{0};
    std::atomic<uint64_t> framesRequested{0};
    std::atomic<uint32_t> largestRequest{0};
    std::atomic<int> switchCount{0};
    // Called at the end of every render callback (render thread), when set before starting.
    std::function<void(uint32_t frames)> afterRender;

private:
    void unexpectedError(AudioStatus status);
    OutputDeviceFactory deviceFactory_;
};

// Interleaved s16 stereo helpers.
double rmsDb(const std::vector<int16_t>& samples, size_t firstFrame, size_t frameCount, int channel = 0);
double frequencyHz(const std::vector<int16_t>& samples, size_t firstFrame, size_t frameCount,
                   double sampleRate, int channel = 0);
// A sine of `hz` at `amplitude` (0..1) on both channels, continuing from `*frame`.
void fillSine(int16_t* samples, uint32_t frames, double hz, double amplitude, uint64_t* frame);

} // namespace ondabar::audio::testing
