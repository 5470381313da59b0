/*
 * Builds an audio graph with an optional equalizer, an optional mixer and an output, in that
 * order, and feeds its first node from a render callback. createAudioGraph has to come before
 * start, stop or connectGraph, which use the graph without a null check. Changing the equalizer
 * switch only sets a flag; the render callback sees that it differs from the current chain and
 * reconnects the graph itself. Failed steps are mostly recorded in atomics that a test reads
 * afterwards. The free functions at the end generate and measure interleaved stereo samples.
 */
#include "GraphDriver.h"

#include <cmath>
#include <numbers>

namespace ondabar::audio::testing {

GraphDriver::GraphDriver(DriverOptions opts, OutputDeviceFactory deviceFactory, Fill f)
    : options(opts)
    , fill(std::move(f))
    , deviceFactory_(std::move(deviceFactory)) {
    // Follows the same test as createEqUnit: {200, 2000} starts with the equalizer enabled, an
    // empty band list with it disabled.
    equalizerEnabled.store(options.equalizerBandFrequencies[0] != 0.0f);
}

GraphDriver::~GraphDriver() {
    // Null if createAudioGraph never ran. The callback holds a raw pointer to this object, so the
    // graph is taken down here, while the members it reads still exist.
    if (audioGraph) {
        audioGraph->stop();
        audioGraph->uninitialize();
        audioGraph->close();
        audioGraph.reset();
    }
}

void GraphDriver::unexpectedError(AudioStatus status) {
    errorCount.fetch_add(1);
    lastError.store(status);
}

void GraphDriver::createAudioGraph() {
    // These ids belong to the previous graph; connectGraph would otherwise try to remove them from
    // the new one.
    converterNodes.clear();
    audioGraph = std::make_unique<AudioGraph>(deviceFactory_);
    if (AudioStatus s = audioGraph->open(); s != kAudioOK)
        return unexpectedError(s);
    // A failure in these steps is recorded but does not end the build, so errorCount has to be
    // checked afterwards.
    createEqUnit();
    createMixerUnit();
    createOutputUnit();
    connectGraph();
    if (AudioStatus s = audioGraph->initialize(); s != kAudioOK)
        return unexpectedError(s);
    // Applies a volume that was set before the units existed, when setVolume could only store it.
    setVolume(volume);
}

void GraphDriver::createEqUnit() {
    // Without bands eqNode stays 0 and eqUnit null, which is how connectGraph and setGain know
    // there is no equalizer.
    if (options.equalizerBandFrequencies[0] == 0.0f)
        return;
    // Each later step runs only while the status is still good, so one report at the end carries
    // the first failure.
    AudioStatus s = audioGraph->addNode(kEqualizerUnitDescription, &eqNode);
    if (s == kAudioOK)
        s = audioGraph->nodeInfo(eqNode, nullptr, &eqUnit);
    if (s == kAudioOK)
        s = eqUnit->setUInt32Property(kUnitPropertyMaximumFramesPerSlice, kUnitScopeGlobal, 4096);
    eqBandCount = 0;
    // The index is tested first because a list using all 24 entries has no terminating zero. {100,
    // 1000, 10000} gives 3.
    while (eqBandCount < 24 && options.equalizerBandFrequencies[eqBandCount] != 0.0f)
        ++eqBandCount;
    if (s == kAudioOK)
        s = eqUnit->setUInt32Property(kUnitPropertyEqualizerBandCount, kUnitScopeGlobal, eqBandCount);
    // Each band has its own parameter id, the base id plus the band index.
    for (uint32_t i = 0; s == kAudioOK && i < eqBandCount; ++i)
        s = eqUnit->setParameter(kEqualizerParamFrequency + i, kUnitScopeGlobal, 0,
                                 options.equalizerBandFrequencies[i]);
    for (uint32_t i = 0; s == kAudioOK && i < eqBandCount; ++i)
        s = eqUnit->setParameter(kEqualizerParamBypassBand + i, kUnitScopeGlobal, 0, 0.0f);
    if (s != kAudioOK)
        unexpectedError(s);
}

void GraphDriver::createMixerUnit() {
    if (!options.enableVolumeMixer)
        return;
    AudioStatus s = audioGraph->addNode(kMixerUnitDescription, &mixerNode);
    if (s == kAudioOK)
        s = audioGraph->nodeInfo(mixerNode, nullptr, &mixerUnit);
    if (s == kAudioOK)
        s = mixerUnit->setUInt32Property(kUnitPropertyMaximumFramesPerSlice, kUnitScopeGlobal, 4096);
    // The chain is linear, so the mixer needs a single input.
    if (s == kAudioOK)
        s = mixerUnit->setUInt32Property(kUnitPropertyElementCount, kUnitScopeInput, 1);
    const double rate = 44100.0;
    if (s == kAudioOK)
        s = mixerUnit->setProperty(kUnitPropertySampleRate, kUnitScopeOutput, 0, &rate, sizeof rate);
    // The input stays at unity because setVolume works on the output scope; the two levels would
    // multiply.
    if (s == kAudioOK)
        s = mixerUnit->setParameter(kMixerParamVolume, kUnitScopeInput, 0, 1.0f);
    if (s != kAudioOK)
        unexpectedError(s);
}

void GraphDriver::createOutputUnit() {
    AudioStatus s = audioGraph->addNode(kOutputUnitDescription, &outputNode);
    if (s == kAudioOK)
        s = audioGraph->nodeInfo(outputNode, nullptr, &outputUnit);
    if (s == kAudioOK)
        s = outputUnit->setStreamFormat(kUnitScopeInput, canonicalAudioStreamBasicDescription);
    if (s != kAudioOK)
        unexpectedError(s);
}

// Rebuilds the whole chain from the current flags. It runs during setup and again on the render
// thread when the equalizer is switched.
void GraphDriver::connectGraph() {
    audioGraph->clearConnections();
    // Converters were made for the formats between the old neighbours, so none is kept for the new
    // chain.
    for (AudioNodeId node : converterNodes) {
        if (AudioStatus s = audioGraph->removeNode(node); s != kAudioOK)
            unexpectedError(s);
    }
    converterNodes.clear();
    std::vector<std::pair<AudioNodeId, AudioUnit*>> chain;
    if (eqNode != 0 && equalizerEnabled.load()) {
        chain.emplace_back(eqNode, eqUnit);
        // Records what the chain really contains; the callback compares this with equalizerEnabled
        // to decide whether to reconnect.
        equalizerOn.store(true);
    } else {
        equalizerOn.store(false);
    }
    if (mixerNode != 0)
        chain.emplace_back(mixerNode, mixerUnit);
    if (outputNode != 0)
        chain.emplace_back(outputNode, outputUnit);
    if (chain.empty())
        return;
    setOutputCallbackForFirstNode(chain[0].first, chain[0].second);
    // Writing the bound as i + 1 makes no connection for a chain with the output alone.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        connectNodes(chain[i].first, chain[i + 1].first, chain[i].second, chain[i + 1].second);
}

void GraphDriver::setOutputCallbackForFirstNode(AudioNodeId firstNode, AudioUnit* firstUnit) {
    const RenderCallbackStruct callback{&GraphDriver::outputRenderCallback, this};
    // A refusal here is not counted as an error: it only means that a converter has to sit between
    // the callback and this unit.
    if (firstUnit->setStreamFormat(kUnitScopeInput, canonicalAudioStreamBasicDescription) == kAudioOK) {
        if (AudioStatus s = audioGraph->setNodeInputCallback(firstNode, 0, callback); s != kAudioOK)
            unexpectedError(s);
        return;
    }
    AudioStreamBasicDescription format;
    if (AudioStatus s = firstUnit->getStreamFormat(kUnitScopeInput, &format); s != kAudioOK)
        return unexpectedError(s);
    const AudioNodeId converter = createConverterNode(canonicalAudioStreamBasicDescription, format);
    // createConverterNode has already recorded the error.
    if (converter == 0)
        return;
    if (AudioStatus s = audioGraph->setNodeInputCallback(converter, 0, callback); s != kAudioOK)
        return unexpectedError(s);
    if (AudioStatus s = audioGraph->connectNodeInput(converter, 0, firstNode, 0); s != kAudioOK)
        unexpectedError(s);
}

void GraphDriver::connectNodes(AudioNodeId sourceNode, AudioNodeId destinationNode, AudioUnit* sourceUnit,
                               AudioUnit* destinationUnit) {
    AudioStreamBasicDescription sourceFormat, destinationFormat;
    if (AudioStatus s = sourceUnit->getStreamFormat(kUnitScopeOutput, &sourceFormat); s != kAudioOK)
        return unexpectedError(s);
    if (AudioStatus s = destinationUnit->getStreamFormat(kUnitScopeInput, &destinationFormat); s != kAudioOK)
        return unexpectedError(s);
    // The destination is asked to adopt the source format only when the two differ. If it refuses,
    // a converter bridges to the format read from it above.
    if (!sameFormat(sourceFormat, destinationFormat) &&
        destinationUnit->setStreamFormat(kUnitScopeInput, sourceFormat) != kAudioOK) {
        const AudioNodeId converter = createConverterNode(sourceFormat, destinationFormat);
        if (converter == 0)
            return;
        if (AudioStatus s = audioGraph->connectNodeInput(sourceNode, 0, converter, 0); s != kAudioOK)
            return unexpectedError(s);
        if (AudioStatus s = audioGraph->connectNodeInput(converter, 0, destinationNode, 0); s != kAudioOK)
            unexpectedError(s);
        return;
    }
    if (AudioStatus s = audioGraph->connectNodeInput(sourceNode, 0, destinationNode, 0); s != kAudioOK)
        unexpectedError(s);
}

AudioNodeId GraphDriver::createConverterNode(const AudioStreamBasicDescription& sourceFormat,
                                             const AudioStreamBasicDescription& destinationFormat) {
    AudioNodeId node = 0;
    AudioUnit* unit = nullptr;
    AudioStatus s = audioGraph->addNode(kConverterUnitDescription, &node);
    if (s == kAudioOK)
        s = audioGraph->nodeInfo(node, nullptr, &unit);
    if (s == kAudioOK)
        s = unit->setStreamFormat(kUnitScopeInput, sourceFormat);
    if (s == kAudioOK)
        s = unit->setStreamFormat(kUnitScopeOutput, destinationFormat);
    if (s == kAudioOK)
        s = unit->setUInt32Property(kUnitPropertyMaximumFramesPerSlice, kUnitScopeGlobal, 4096);
    if (s != kAudioOK) {
        unexpectedError(s);
        return 0;
    }
    converterNodes.push_back(node);
    return node;
}

// Returns false both when the graph already runs and when starting fails; only the second case
// raises errorCount.
bool GraphDriver::startAudioGraph() {
    bool running = false;
    if (audioGraph->isRunning(&running) != kAudioOK)
        running = false;
    if (running)
        return false;
    if (AudioStatus s = audioGraph->start(); s != kAudioOK) {
        unexpectedError(s);
        return false;
    }
    return true;
}

void GraphDriver::stopAudioGraph() {
    if (AudioStatus s = audioGraph->stop(); s != kAudioOK)
        unexpectedError(s);
}

// Sets the mixer's output level if there is a mixer, otherwise the output unit's own volume.
void GraphDriver::setVolume(float v) {
    volume = v;
    if (mixerUnit)
        mixerUnit->setParameter(kMixerParamVolume, kUnitScopeOutput, 0, v);
    else if (outputUnit)
        outputUnit->setParameter(kOutputParamVolume, kUnitScopeOutput, 0, v);
}

// The band is a zero-based index into equalizerBandFrequencies: with {200, 2000}, band 1 is 2000
// Hz. Does nothing without an equalizer.
void GraphDriver::setGain(float gainDb, int32_t band) {
    if (!eqUnit)
        return;
    if (AudioStatus s = eqUnit->setParameter(kEqualizerParamGain + static_cast<uint32_t>(band),
                                             kUnitScopeGlobal, 0, gainDb);
        s != kAudioOK)
        unexpectedError(s);
}

AudioStatus GraphDriver::outputRenderCallback(void* ref, RenderFlags* flags, const AudioTimeStamp*, uint32_t,
                                              uint32_t frames, AudioBufferList* ioData) {
    auto* self = static_cast<GraphDriver*>(ref);
    self->callbackCount.fetch_add(1);
    self->framesRequested.fetch_add(frames);
    if (frames > self->largestRequest.load())
        self->largestRequest.store(frames);
    ioData->mBuffers[0].mNumberChannels = 2;
    // Two 16-bit channels make 4 bytes a frame, so 441 frames are 1764 bytes.
    ioData->mBuffers[0].mDataByteSize = frames * 4;
    auto* samples = static_cast<int16_t*>(ioData->mBuffers[0].mData);
    if (self->audioSource) {
        // A short answer shrinks the buffer: 300 audio frames of 441 leave 1200 bytes. An answer
        // of 0 sets the silence flag and keeps the full size.
        const uint32_t audio = self->audioSource(samples, frames, (*flags & kRenderFlagOfflineRender) != 0);
        if (audio == 0)
            *flags |= kRenderFlagOutputIsSilence;
        else
            ioData->mBuffers[0].mDataByteSize = audio * 4;
    } else {
        self->fill(samples, frames);
    }
    // The equalizer switch, made on this thread.
    if (self->equalizerEnabled.load() != self->equalizerOn.load()) {
        self->connectGraph();
        if (AudioStatus s = self->audioGraph->update(); s != kAudioOK)
            self->unexpectedError(s);
        self->switchCount.fetch_add(1);
    }
    if (self->afterRender)
        self->afterRender(frames);
    return kAudioOK;
}

// Level relative to full scale, taken from the mean square, hence 10 and not 20 before the
// logarithm. A constant 16384 gives 0.25, about -6 dB. The tiny added term makes pure silence -300
// dB instead of minus infinity. frameCount must not be zero.
double rmsDb(const std::vector<int16_t>& samples, size_t firstFrame, size_t frameCount, int channel) {
    double sum = 0;
    for (size_t i = firstFrame; i < firstFrame + frameCount; ++i) {
        const double v = samples[2 * i + static_cast<size_t>(channel)] / 32768.0;
        sum += v * v;
    }
    return 10 * std::log10(sum / static_cast<double>(frameCount) + 1e-30);
}

double frequencyHz(const std::vector<int16_t>& samples, size_t firstFrame, size_t frameCount,
                   double sampleRate, int channel) {
    // Rising zero crossings, interpolated, first to last.
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = firstFrame + 1; i < firstFrame + frameCount; ++i) {
        const double a = samples[2 * (i - 1) + static_cast<size_t>(channel)];
        const double b = samples[2 * i + static_cast<size_t>(channel)];
        if (a < 0 && b >= 0) {
            // Places the crossing between the two samples: from -100 to 300 it lies a quarter of a
            // frame after the first. The divisor is positive because a < 0 <= b.
            const double t = static_cast<double>(i - 1) + (-a) / (b - a);
            // The first crossing only marks the start, so crossings counts whole periods.
            // Positions are never negative, which lets -1 mean unset.
            if (first < 0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    // Fewer than two rising crossings give no full period, and first and last would not span a
    // distance to divide by.
    if (crossings == 0)
        return 0;
    // For example, 10 periods over 1000 frames at 44100 Hz give 441 Hz.
    return crossings * sampleRate / (last - first);
}

void fillSine(int16_t* samples, uint32_t frames, double hz, double amplitude, uint64_t* frame) {
    for (uint32_t i = 0; i < frames; ++i, ++*frame) {
        // The phase comes from the running frame counter, so consecutive blocks join without a
        // jump.
        const double v =
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(*frame) / 44100.0);
        // Scaling by 32767 keeps an amplitude of 1 within int16_t; a larger one would not fit.
        const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
        samples[2 * i] = s;
        samples[2 * i + 1] = s;
    }
}

} // namespace ondabar::audio::testing
