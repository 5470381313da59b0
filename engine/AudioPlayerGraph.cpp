// The output graph: building the chain (equalizer, mixer, output, with converters where a unit
// refuses the format before it), starting and stopping it, volume and equalizer gains.

#include "engine/AudioPlayerInternals.h"

namespace ondabar {

using audio::AudioNodeId;
using audio::AudioStatus;
using audio::AudioUnit;
using audio::kAudioOK;

namespace {
constexpr uint32_t kMaximumFramesPerSlice = 4096;
} // namespace

void RPLAudioPlayer::Internals::createAudioGraph() {
    converterNodes.clear();
    audioGraphOwner = std::make_unique<audio::AudioGraph>(deviceFactory);
    if (audioGraphOwner->open() != kAudioOK) {
        audioGraphOwner.reset();
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    audioGraph.store(audioGraphOwner.get());
    outputDeviceRef = audioGraphOwner->outputDevice();
    createEqUnit();
    createMixerUnit();
    createOutputUnit();
    connectGraph();
    if (audioGraphOwner->initialize() != kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    setVolume(player.volume());
}

void RPLAudioPlayer::Internals::createEqUnit() {
    const auto& bands = player.options_.equalizerBandFrequencies;
    if (bands[0] == 0.0f)
        return;
    auto* graph = audioGraphOwner.get();
    const auto fail = [this] { unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError); };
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
    while (eqBandCount < static_cast<uint32_t>(RPLAudioPlayerOptions::kMaxEqualizerBands) &&
           bands[eqBandCount] != 0.0f)
        ++eqBandCount;
    if (eqUnit->setUInt32Property(audio::kUnitPropertyEqualizerBandCount, audio::kUnitScopeGlobal,
                                  eqBandCount) != kAudioOK)
        return fail();
    for (uint32_t i = 0; i < eqBandCount; ++i) {
        if (eqUnit->setParameter(audio::kEqualizerParamFrequency + i, audio::kUnitScopeGlobal, 0, bands[i]) !=
            kAudioOK)
            return fail();
    }
    for (uint32_t i = 0; i < eqBandCount; ++i) {
        if (eqUnit->setParameter(audio::kEqualizerParamBypassBand + i, audio::kUnitScopeGlobal, 0, 0.0f) !=
            kAudioOK)
            return fail();
    }
}

void RPLAudioPlayer::Internals::createMixerUnit() {
    if (!player.options_.enableVolumeMixer)
        return;
    auto* graph = audioGraphOwner.get();
    const auto fail = [this] { unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError); };
    if (graph->addNode(audio::kMixerUnitDescription, &mixerNode) != kAudioOK) {
        mixerNode = 0;
        return fail();
    }
    if (graph->nodeInfo(mixerNode, nullptr, &mixerUnit) != kAudioOK || !mixerUnit)
        return fail();
    if (mixerUnit->setUInt32Property(audio::kUnitPropertyMaximumFramesPerSlice, audio::kUnitScopeGlobal,
                                     kMaximumFramesPerSlice) != kAudioOK)
        return fail();
    if (mixerUnit->setUInt32Property(audio::kUnitPropertyElementCount, audio::kUnitScopeInput, 1) != kAudioOK)
        return fail();
    const double rate = 44100.0;
    if (mixerUnit->setProperty(audio::kUnitPropertySampleRate, audio::kUnitScopeOutput, 0, &rate,
                               sizeof rate) != kAudioOK)
        return fail();
    if (mixerUnit->setParameter(audio::kMixerParamVolume, audio::kUnitScopeInput, 0, 1.0f) != kAudioOK)
        return fail();
}

void RPLAudioPlayer::Internals::createOutputUnit() {
    auto* graph = audioGraphOwner.get();
    const auto fail = [this] { unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError); };
    if (graph->addNode(audio::kOutputUnitDescription, &outputNode) != kAudioOK) {
        outputNode = 0;
        return fail();
    }
    if (graph->nodeInfo(outputNode, nullptr, &outputUnit) != kAudioOK || !outputUnit)
        return fail();
    if (outputUnit->setStreamFormat(audio::kUnitScopeInput, audio::canonicalAudioStreamBasicDescription) !=
        kAudioOK)
        return fail();
}

AudioNodeId
RPLAudioPlayer::Internals::createConverterNode(const audio::AudioStreamBasicDescription& sourceFormat,
                                               const audio::AudioStreamBasicDescription& destinationFormat) {
    auto* graph = audioGraph.load();
    AudioNodeId node = 0;
    AudioUnit* unit = nullptr;
    if (!graph || graph->addNode(audio::kConverterUnitDescription, &node) != kAudioOK ||
        graph->nodeInfo(node, nullptr, &unit) != kAudioOK || !unit ||
        unit->setStreamFormat(audio::kUnitScopeInput, sourceFormat) != kAudioOK ||
        unit->setStreamFormat(audio::kUnitScopeOutput, destinationFormat) != kAudioOK ||
        unit->setUInt32Property(audio::kUnitPropertyMaximumFramesPerSlice, audio::kUnitScopeGlobal,
                                kMaximumFramesPerSlice) != kAudioOK) {
        if (graph && node)
            graph->removeNode(node);
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return 0;
    }
    converterNodes.push_back(node);
    return node;
}

void RPLAudioPlayer::Internals::connectNodes(AudioNodeId sourceNode, AudioNodeId destinationNode,
                                             AudioUnit* sourceUnit, AudioUnit* destinationUnit) {
    auto* graph = audioGraph.load();
    audio::AudioStreamBasicDescription sourceFormat{};
    audio::AudioStreamBasicDescription destinationFormat{};
    if (!graph || sourceUnit->getStreamFormat(audio::kUnitScopeOutput, &sourceFormat) != kAudioOK ||
        destinationUnit->getStreamFormat(audio::kUnitScopeInput, &destinationFormat) != kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    if (!audio::sameFormat(sourceFormat, destinationFormat) &&
        destinationUnit->setStreamFormat(audio::kUnitScopeInput, sourceFormat) != kAudioOK) {
        const AudioNodeId converter = createConverterNode(sourceFormat, destinationFormat);
        if (converter == 0)
            return;
        if (graph->connectNodeInput(sourceNode, 0, converter, 0) != kAudioOK) {
            unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
            return;
        }
        if (graph->connectNodeInput(converter, 0, destinationNode, 0) != kAudioOK)
            unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    if (graph->connectNodeInput(sourceNode, 0, destinationNode, 0) != kAudioOK)
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
}

void RPLAudioPlayer::Internals::setOutputCallbackForFirstNode(AudioNodeId firstNode, AudioUnit* firstUnit) {
    auto* graph = audioGraph.load();
    if (!graph)
        return;
    audio::RenderCallbackStruct callback;
    callback.inputProc = &RPLAudioPlayer::outputRenderCallback;
    callback.inputProcRefCon = &player;
    if (firstUnit->setStreamFormat(audio::kUnitScopeInput, audio::canonicalAudioStreamBasicDescription) ==
        kAudioOK) {
        if (graph->setNodeInputCallback(firstNode, 0, callback) != kAudioOK)
            unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    audio::AudioStreamBasicDescription format{};
    if (firstUnit->getStreamFormat(audio::kUnitScopeInput, &format) != kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    const AudioNodeId converter = createConverterNode(audio::canonicalAudioStreamBasicDescription, format);
    if (converter == 0)
        return;
    if (graph->setNodeInputCallback(converter, 0, callback) != kAudioOK ||
        graph->connectNodeInput(converter, 0, firstNode, 0) != kAudioOK)
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
}

void RPLAudioPlayer::Internals::connectGraph() {
    auto* graph = audioGraph.load();
    if (!graph)
        return;
    graph->clearConnections();
    for (const AudioNodeId node : converterNodes) {
        if (graph->removeNode(node) != kAudioOK)
            unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
    }
    converterNodes.clear();
    struct Pair {
        AudioNodeId node;
        AudioUnit* unit;
    };
    Pair chain[3];
    int length = 0;
    if (eqNode != 0 && player.equalizerEnabled()) {
        chain[length++] = {eqNode, eqUnit};
        equalizerOn.store(true);
    } else {
        equalizerOn.store(false);
    }
    if (mixerNode != 0)
        chain[length++] = {mixerNode, mixerUnit};
    if (outputNode != 0)
        chain[length++] = {outputNode, outputUnit};
    if (length == 0)
        return;
    setOutputCallbackForFirstNode(chain[0].node, chain[0].unit);
    for (int i = 0; i + 1 < length; ++i)
        connectNodes(chain[i].node, chain[i + 1].node, chain[i].unit, chain[i + 1].unit);
}

bool RPLAudioPlayer::Internals::equalizerSwitchPending() const {
    // Without an equalizer unit there is nothing to switch: the chain is already what it can be.
    if (eqNode == 0)
        return false;
    return player.equalizerEnabled() != equalizerOn.load();
}

void RPLAudioPlayer::Internals::notifyOutputOfAudio() {
    if (outputDeviceRef)
        outputDeviceRef->renderSourceMayHaveAudio();
}

bool RPLAudioPlayer::Internals::audioGraphIsRunning() {
    auto* graph = audioGraph.load();
    bool running = false;
    if (!graph || graph->isRunning(&running) != kAudioOK)
        return false;
    return running;
}

bool RPLAudioPlayer::Internals::startAudioGraph() {
    resetPcmBuffers();
    auto* graph = audioGraph.load();
    if (!graph || audioGraphIsRunning())
        return false;
    if (graph->start() != kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return false;
    }
    return true;
}

void RPLAudioPlayer::Internals::stopAudioUnitWithReason(RPLAudioPlayerStopReason reason) {
    auto* graph = audioGraph.load();
    if (!graph) {
        player.stopReason_.store(reason);
        setInternalState(RPLAudioPlayerInternalState::Stopped);
        return;
    }
    bool running = false;
    if (graph->isRunning(&running) != kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        running = true;
    }
    if (!running)
        return;
    if (graph->stop() != kAudioOK)
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
    resetPcmBuffers();
    player.stopReason_.store(reason);
    setInternalState(RPLAudioPlayerInternalState::Stopped);
}

void RPLAudioPlayer::Internals::setVolume(float v) {
    player.volume_.store(v);
    if (mixerUnit)
        mixerUnit->setParameter(audio::kMixerParamVolume, audio::kUnitScopeOutput, 0, v);
    else if (outputUnit)
        outputUnit->setParameter(audio::kOutputParamVolume, audio::kUnitScopeOutput, 0, v);
}

void RPLAudioPlayer::Internals::setGain(float gain, int32_t band) {
    if (!eqUnit)
        return;
    if (eqUnit->setParameter(audio::kEqualizerParamGain + static_cast<uint32_t>(band),
                             audio::kUnitScopeGlobal, 0, gain) != kAudioOK)
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
}

} // namespace ondabar
