#pragma once

// The player's output graph: an optional equalizer, an optional mixer carrying the volume, and the
// output unit, chained in that order with a format converter wherever a unit refuses what the one
// before it produces; the player's render callback feeds the first unit. Building and rebuilding
// the chain, starting and stopping, volume and equalizer gains.
//
// Threads, by group:
// - immutable after construction: the options, the units' nodes and units, the band count, the
//   render callback;
// - the thread that builds or switches the chain (construction, then the playback thread, which
//   makes the equalizer switch the render thread asks for): `converterNodes`, `connectGraph`;
// - any thread (the graph serialises its own calls; the player's mutex orders start and stop):
//   start, stop, running, volume, gains, `outputDevice`;
// - atomic, read by the render thread: `equalizerOn`, `equalizerEnabled`, the graph pointer.
// Failures of platform calls go to `onError` (the player's unexpectedError with AudioSystemError),
// on the calling thread.

#include "engine/RPLAudioPlayerTypes.h"
#include "platform/output/AudioGraph.h"
#include "platform/realtime/SpinLock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ondabar {

class OutputGraphController {
public:
    OutputGraphController(const RPLAudioPlayerOptions& options, audio::OutputDeviceFactory deviceFactory,
                          audio::RenderCallbackStruct renderCallback, std::function<void()> onError);
    ~OutputGraphController();

    // Builds, connects and initialises the graph (not started), then applies the volume.
    void createAudioGraph();
    // Uninitialises, closes and forgets the graph, waiting for the render thread to leave it.
    // Afterwards there is no graph.
    void destroyAudioGraph();
    bool hasAudioGraph() const { return audioGraph_.load(std::memory_order_acquire) != nullptr; }

    // (Re)builds the chain from the units there are and the equalizer setting.
    void connectGraph();
    // The rebuilt chain takes effect at the next render cycle.
    void applyEqualizerSwitch();
    // The wanted equalizer setting differs from the chain (never without an equalizer unit).
    // Render thread safe.
    bool equalizerSwitchPending() const;
    bool equalizerOn() const { return equalizerOn_.load(std::memory_order_acquire); }
    bool equalizerEnabled() const { return equalizerEnabled_.load(std::memory_order_acquire); }
    void setEqualizerEnabled(bool enabled) { equalizerEnabled_.store(enabled, std::memory_order_release); }

    // The platform's start, stop and running query; false answers on a failed query.
    audio::AudioStatus start();
    audio::AudioStatus stop();
    audio::AudioStatus isRunning(bool* running) const;
    bool audioGraphIsRunning() const;

    float volume() const { return volume_.load(std::memory_order_relaxed); }
    void setVolume(float v);
    void setGain(float gainDb, int32_t band);

    std::shared_ptr<audio::OutputDevice> outputDevice() const;

    // The units and nodes, for tests of the negotiated chain.
    audio::AudioNodeId eqNode = 0;
    audio::AudioNodeId mixerNode = 0;
    audio::AudioNodeId outputNode = 0;
    audio::AudioUnit* eqUnit = nullptr;
    audio::AudioUnit* mixerUnit = nullptr;
    audio::AudioUnit* outputUnit = nullptr;
    uint32_t eqBandCount = 0;
    const std::vector<audio::AudioNodeId>& converterNodes() const { return converterNodes_; }

private:
    void createEqUnit();
    void createMixerUnit();
    void createOutputUnit();
    audio::AudioNodeId createConverterNode(const audio::AudioStreamBasicDescription& sourceFormat,
                                           const audio::AudioStreamBasicDescription& destinationFormat);
    void connectNodes(audio::AudioNodeId sourceNode, audio::AudioNodeId destinationNode,
                      audio::AudioUnit* sourceUnit, audio::AudioUnit* destinationUnit);
    void setOutputCallbackForFirstNode(audio::AudioNodeId firstNode, audio::AudioUnit* firstUnit);
    void fail() { onError_(); }

    const RPLAudioPlayerOptions options_;
    const audio::OutputDeviceFactory deviceFactory_;
    const audio::RenderCallbackStruct renderCallback_;
    const std::function<void()> onError_;
    std::unique_ptr<audio::AudioGraph> audioGraphOwner_;
    std::atomic<audio::AudioGraph*> audioGraph_{nullptr};
    mutable realtime::SpinLock deviceLock_;       // guards device_
    std::shared_ptr<audio::OutputDevice> device_; // the graph's, from creation to destruction
    std::vector<audio::AudioNodeId> converterNodes_;
    std::atomic<bool> equalizerOn_{false};
    std::atomic<bool> equalizerEnabled_{false};
    std::atomic<float> volume_{1.0f};
};

} // namespace ondabar
