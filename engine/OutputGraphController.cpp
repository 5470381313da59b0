/*
 * Builds and runs the output graph: an optional equalizer, an optional volume mixer and the output
 * unit in a row, with the render callback feeding the first. Creation opens the graph, adds the
 * units, wires them, initializes the graph and then applies the volume. The owning pointer keeps
 * the graph alive, while an atomic copy is what the wiring and running methods load, so they can
 * tell when there is no graph. Converter nodes are added only where two neighbours cannot agree on
 * a format, and they are rebuilt with each rewiring.
 */
#include "engine/OutputGraphController.h"

namespace ondabar {

using audio::AudioNodeId;
using audio::AudioStatus;
using audio::AudioUnit;
using audio::kAudioOK;

namespace {
// The largest block, in frames, that the equalizer, mixer and converter units are told to expect
// in one render; about 93 ms at 44.1 kHz.
constexpr uint32_t kMaximumFramesPerSlice = 4096;
} // namespace

OutputGraphController::OutputGraphController(const RPLAudioPlayerOptions& options,
                                             audio::OutputDeviceFactory deviceFactory,
                                             audio::RenderCallbackStruct renderCallback,
                                             std::function<void()> onError)
    : options_(options)
    , deviceFactory_(std::move(deviceFactory))
    , renderCallback_(renderCallback)
    , onError_(std::move(onError)) {
    // A NaN first band counts as a band.
    equalizerEnabled_.store(!(options.equalizerBandFrequencies[0] == 0.0f));
}

OutputGraphController::~OutputGraphController() {
    destroyAudioGraph();
}

void OutputGraphController::createAudioGraph() {
    // Node ids mean something only within the graph that issued them, so those of an earlier graph
    // are forgotten.
    converterNodes_.clear();
    audioGraphOwner_ = std::make_unique<audio::AudioGraph>(deviceFactory_);
    // The graph is published only once it is open; after a failure here the atomic pointer is not
    // set to it.
    if (audioGraphOwner_->open() != kAudioOK) {
        audioGraphOwner_.reset();
        return fail();
    }
    audioGraph_.store(audioGraphOwner_.get());
    createEqUnit();
    createMixerUnit();
    createOutputUnit();
    {
        // Made with the output node.
        std::lock_guard guard(deviceLock_);
        device_ = audioGraphOwner_->outputDevice();
    }
    connectGraph();
    if (audioGraphOwner_->initialize() != kAudioOK)
        return fail();
    // A volume set before the units existed was only remembered, so it is applied to the new ones
    // here.
    setVolume(volume());
}

void OutputGraphController::destroyAudioGraph() {
    // Makes a repeated call harmless, including the destructor's after an explicit teardown.
    if (!audioGraphOwner_)
        return;
    // The render thread may still be inside the graph: the pointer it reads goes first, then the
    // graph waits for it to leave.
    audioGraph_.store(nullptr);
    // These point at units inside the graph and would dangle once it is gone. setVolume and
    // setGain test them for null before use.
    eqUnit = nullptr;
    mixerUnit = nullptr;
    outputUnit = nullptr;
    audioGraphOwner_->uninitialize();
    audioGraphOwner_->close();
    audioGraphOwner_.reset();
    std::lock_guard guard(deviceLock_);
    device_.reset();
}

void OutputGraphController::createEqUnit() {
    const auto& bands = options_.equalizerBandFrequencies;
    // A first band of zero means no equalizer, the same test the constructor uses for the initial
    // switch setting.
    if (bands[0] == 0.0f)
        return;
    auto* graph = audioGraphOwner_.get();
    if (graph->addNode(audio::kEqualizerUnitDescription, &eqNode) != kAudioOK) {
        eqNode = 0;
        return fail();
    }
    if (graph->nodeInfo(eqNode, nullptr, &eqUnit) != kAudioOK || !eqUnit)
        return fail();
    if (eqUnit->setUInt32Property(audio::kUnitPropertyMaximumFramesPerSlice, audio::kUnitScopeGlobal,
                                  kMaximumFramesPerSlice) != kAudioOK)
        return fail();
    eqBandCount = 0;
    // Bands run up to the first zero or the array's limit: 60, 250, 0 gives two bands, and
    // anything after the zero is ignored. The count is set before the frequencies, which address
    // the bands by index.
    while (eqBandCount < static_cast<uint32_t>(RPLAudioPlayerOptions::kMaxEqualizerBands) &&
           bands[eqBandCount] != 0.0f)
        ++eqBandCount;
    if (eqUnit->setUInt32Property(audio::kUnitPropertyEqualizerBandCount, audio::kUnitScopeGlobal,
                                  eqBandCount) != kAudioOK)
        return fail();
    for (uint32_t i = 0; i < eqBandCount; ++i)
        if (eqUnit->setParameter(audio::kEqualizerParamFrequency + i, audio::kUnitScopeGlobal, 0, bands[i]) !=
            kAudioOK)
            return fail();
    // A bypass of 0 puts each configured band into the signal path.
    for (uint32_t i = 0; i < eqBandCount; ++i)
        if (eqUnit->setParameter(audio::kEqualizerParamBypassBand + i, audio::kUnitScopeGlobal, 0, 0.0f) !=
            kAudioOK)
            return fail();
}

void OutputGraphController::createMixerUnit() {
    if (!options_.enableVolumeMixer)
        return;
    auto* graph = audioGraphOwner_.get();
    if (graph->addNode(audio::kMixerUnitDescription, &mixerNode) != kAudioOK) {
        mixerNode = 0;
        return fail();
    }
    if (graph->nodeInfo(mixerNode, nullptr, &mixerUnit) != kAudioOK || !mixerUnit)
        return fail();
    if (mixerUnit->setUInt32Property(audio::kUnitPropertyMaximumFramesPerSlice, audio::kUnitScopeGlobal,
                                     kMaximumFramesPerSlice) != kAudioOK)
        return fail();
    // The chain has a single source, so the mixer needs just one input.
    if (mixerUnit->setUInt32Property(audio::kUnitPropertyElementCount, audio::kUnitScopeInput, 1) != kAudioOK)
        return fail();
    const double rate = audio::kCanonicalSampleRate;
    if (mixerUnit->setProperty(audio::kUnitPropertySampleRate, audio::kUnitScopeOutput, 0, &rate,
                               sizeof rate) != kAudioOK)
        return fail();
    // The input stays at unity so that the output volume, which setVolume changes, is the only one
    // that scales the sound.
    if (mixerUnit->setParameter(audio::kMixerParamVolume, audio::kUnitScopeInput, 0, 1.0f) != kAudioOK)
        return fail();
}

void OutputGraphController::createOutputUnit() {
    auto* graph = audioGraphOwner_.get();
    if (graph->addNode(audio::kOutputUnitDescription, &outputNode) != kAudioOK) {
        outputNode = 0;
        return fail();
    }
    if (graph->nodeInfo(outputNode, nullptr, &outputUnit) != kAudioOK || !outputUnit)
        return fail();
    // Declares what the unit will be fed. A neighbour with another output format is reconciled
    // later by connectNodes.
    if (outputUnit->setStreamFormat(audio::kUnitScopeInput, audio::canonicalAudioStreamBasicDescription) !=
        kAudioOK)
        return fail();
}

// Adds a unit that turns one stream format into another and returns its node, or 0 on failure. The
// failure has been reported by then, so callers just stop on 0.
AudioNodeId
OutputGraphController::createConverterNode(const audio::AudioStreamBasicDescription& sourceFormat,
                                           const audio::AudioStreamBasicDescription& destinationFormat) {
    auto* graph = audioGraph_.load();
    AudioNodeId node = 0;
    AudioUnit* unit = nullptr;
    if (!graph || graph->addNode(audio::kConverterUnitDescription, &node) != kAudioOK ||
        graph->nodeInfo(node, nullptr, &unit) != kAudioOK || !unit ||
        unit->setStreamFormat(audio::kUnitScopeInput, sourceFormat) != kAudioOK ||
        unit->setStreamFormat(audio::kUnitScopeOutput, destinationFormat) != kAudioOK ||
        unit->setUInt32Property(audio::kUnitPropertyMaximumFramesPerSlice, audio::kUnitScopeGlobal,
                                kMaximumFramesPerSlice) != kAudioOK) {
        // The node may have been added before a later step failed; it is removed so that no
        // half-configured converter stays in the graph.
        if (graph && node)
            graph->removeNode(node);
        fail();
        return 0;
    }
    // Remembered so that the next connectGraph can remove it.
    converterNodes_.push_back(node);
    return node;
}

void OutputGraphController::connectNodes(AudioNodeId sourceNode, AudioNodeId destinationNode,
                                         AudioUnit* sourceUnit, AudioUnit* destinationUnit) {
    auto* graph = audioGraph_.load();
    audio::AudioStreamBasicDescription sourceFormat{};
    audio::AudioStreamBasicDescription destinationFormat{};
    if (!graph || sourceUnit->getStreamFormat(audio::kUnitScopeOutput, &sourceFormat) != kAudioOK ||
        destinationUnit->getStreamFormat(audio::kUnitScopeInput, &destinationFormat) != kAudioOK)
        return fail();
    // The cheapest link is tried first: equal formats connect directly, then the destination is
    // asked to take the source's format, and only a refusal brings in a converter. The second test
    // runs only when the formats differ.
    if (!audio::sameFormat(sourceFormat, destinationFormat) &&
        destinationUnit->setStreamFormat(audio::kUnitScopeInput, sourceFormat) != kAudioOK) {
        const AudioNodeId converter = createConverterNode(sourceFormat, destinationFormat);
        if (converter == 0)
            return;
        if (graph->connectNodeInput(sourceNode, 0, converter, 0) != kAudioOK)
            return fail();
        if (graph->connectNodeInput(converter, 0, destinationNode, 0) != kAudioOK)
            fail();
        return;
    }
    if (graph->connectNodeInput(sourceNode, 0, destinationNode, 0) != kAudioOK)
        fail();
}

void OutputGraphController::setOutputCallbackForFirstNode(AudioNodeId firstNode, AudioUnit* firstUnit) {
    auto* graph = audioGraph_.load();
    if (!graph)
        return;
    // The callback is set up for canonical audio, so the first unit is asked to accept that. If it
    // refuses, a converter takes the callback and passes the unit its own input format.
    if (firstUnit->setStreamFormat(audio::kUnitScopeInput, audio::canonicalAudioStreamBasicDescription) ==
        kAudioOK) {
        if (graph->setNodeInputCallback(firstNode, 0, renderCallback_) != kAudioOK)
            fail();
        return;
    }
    audio::AudioStreamBasicDescription format{};
    if (firstUnit->getStreamFormat(audio::kUnitScopeInput, &format) != kAudioOK)
        return fail();
    const AudioNodeId converter = createConverterNode(audio::canonicalAudioStreamBasicDescription, format);
    if (converter == 0)
        return;
    if (graph->setNodeInputCallback(converter, 0, renderCallback_) != kAudioOK ||
        graph->connectNodeInput(converter, 0, firstNode, 0) != kAudioOK)
        fail();
}

// Rewires the whole chain from scratch, so it serves both first creation and a later equalizer
// switch. The caller must follow it with initialize or update on the graph.
void OutputGraphController::connectGraph() {
    auto* graph = audioGraph_.load();
    if (!graph)
        return;
    // Old links go before the converters they ran through are removed. The converters were chosen
    // for the old neighbours and may not suit the new ones.
    graph->clearConnections();
    for (const AudioNodeId node : converterNodes_)
        if (graph->removeNode(node) != kAudioOK)
            fail();
    converterNodes_.clear();
    struct Pair {
        AudioNodeId node;
        AudioUnit* unit;
    };
    Pair chain[3];
    int length = 0;
    // equalizerOn_ records what this wiring really contains, which equalizerSwitchPending compares
    // with the wanted setting. A switched-off equalizer keeps its node and is merely left out of
    // the chain.
    if (eqNode != 0 && equalizerEnabled()) {
        chain[length++] = {eqNode, eqUnit};
        equalizerOn_.store(true);
    } else {
        equalizerOn_.store(false);
    }
    if (mixerNode != 0)
        chain[length++] = {mixerNode, mixerUnit};
    if (outputNode != 0)
        chain[length++] = {outputNode, outputUnit};
    if (length == 0)
        return;
    setOutputCallbackForFirstNode(chain[0].node, chain[0].unit);
    // Links each node to the next: three nodes make two links, while an output unit alone makes
    // none and is fed directly by the callback.
    for (int i = 0; i + 1 < length; ++i)
        connectNodes(chain[i].node, chain[i + 1].node, chain[i].unit, chain[i + 1].unit);
}

void OutputGraphController::applyEqualizerSwitch() {
    auto* graph = audioGraph_.load();
    // Rewiring is skipped when the chain already matches the setting, so this can be called
    // repeatedly at little cost.
    if (!graph || !equalizerSwitchPending())
        return;
    connectGraph();
    if (graph->update() != kAudioOK)
        fail();
}

bool OutputGraphController::equalizerSwitchPending() const {
    // Without an equalizer unit there is nothing to switch: the chain is already what it can be.
    if (eqNode == 0)
        return false;
    return equalizerEnabled() != equalizerOn();
}

AudioStatus OutputGraphController::start() {
    auto* graph = audioGraph_.load();
    return graph ? graph->start() : audio::kGraphErrNotOpen;
}

AudioStatus OutputGraphController::stop() {
    auto* graph = audioGraph_.load();
    return graph ? graph->stop() : audio::kGraphErrNotOpen;
}

// Without a graph the caller's flag is left unwritten, so the status must be checked first.
AudioStatus OutputGraphController::isRunning(bool* running) const {
    auto* graph = audioGraph_.load();
    if (!graph)
        return audio::kGraphErrNotOpen;
    return graph->isRunning(running);
}

// A failed query counts as not running.
bool OutputGraphController::audioGraphIsRunning() const {
    bool running = false;
    return isRunning(&running) == kAudioOK && running;
}

// The value is kept even with no graph, for createAudioGraph to apply. The mixer takes it when
// there is one, otherwise the output unit, so the volume is not applied twice.
void OutputGraphController::setVolume(float v) {
    volume_.store(v);
    if (mixerUnit)
        mixerUnit->setParameter(audio::kMixerParamVolume, audio::kUnitScopeOutput, 0, v);
    else if (outputUnit)
        outputUnit->setParameter(audio::kOutputParamVolume, audio::kUnitScopeOutput, 0, v);
}

void OutputGraphController::setGain(float gainDb, int32_t band) {
    if (!eqUnit)
        return;
    // Gain parameters lie in a row by band index, so band 2 is the base id plus 2, in the order of
    // the configured frequencies.
    if (eqUnit->setParameter(audio::kEqualizerParamGain + static_cast<uint32_t>(band),
                             audio::kUnitScopeGlobal, 0, gainDb) != kAudioOK)
        fail();
}

std::shared_ptr<audio::OutputDevice> OutputGraphController::outputDevice() const {
    // The lock covers the copy against a graph being created or destroyed meanwhile. The returned
    // reference keeps the device alive after the graph has gone; it is null when there is no
    // device.
    std::lock_guard guard(deviceLock_);
    return device_;
}

} // namespace ondabar
