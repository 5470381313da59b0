// The four chains the player builds, driven the way the player drives them.

#include "GraphDriver.h"

#include "tests/common/ManualOutput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ondabar::audio::testing {
namespace {

using ondabar::testing::ManualOutput;

// A deterministic signal that exercises every bit: a counter mixed into both channels.
void fillPattern(int16_t* samples, uint32_t frames, uint64_t* frame) {
    // The counter lives with the caller, so consecutive blocks join into one signal whatever their
    // sizes. Frame 0 gives 0 and -1, frame 1 gives 7919 and 26342. Both multipliers are odd, so
    // each channel passes through all 65536 sample values before it repeats.
    for (uint32_t i = 0; i < frames; ++i, ++*frame) {
        samples[2 * i] = static_cast<int16_t>((*frame * 7919u) & 0xFFFF);
        samples[2 * i + 1] = static_cast<int16_t>(~(*frame * 104729u) & 0xFFFF);
    }
}

std::vector<int16_t> expectedPattern(uint64_t firstFrame, uint32_t frames) {
    std::vector<int16_t> v(static_cast<size_t>(frames) * 2);
    fillPattern(v.data(), frames, &firstFrame);
    return v;
}

struct ChainCase {
    const char* name;
    bool mixer;
    bool equalizer;
    size_t expectedNodes;      // units plus converters
    size_t expectedConverters; // inserted by the format negotiation
};

class GraphChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(GraphChains, BuildAsNegotiatedAndPassTheSignalUnchanged) {
    const ChainCase& c = GetParam();
    auto device = std::make_shared<ManualOutput>();
    DriverOptions options;
    options.enableVolumeMixer = c.mixer;
    if (c.equalizer)
        options.equalizerBandFrequencies = {60, 150, 0, 1000};
    // Declared before driver because the callback holds a reference to it: the driver is destroyed
    // first.
    uint64_t frame = 0;
    GraphDriver driver(
        options, [device] { return device; }, [&](int16_t* s, uint32_t n) { fillPattern(s, n, &frame); });
    driver.createAudioGraph();
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();

    EXPECT_EQ(driver.converterNodes.size(), c.expectedConverters);
    EXPECT_EQ(driver.audioGraph->nodeCount(), c.expectedNodes);
    EXPECT_EQ(driver.equalizerOn.load(), c.equalizer);
    if (c.equalizer) {
        EXPECT_EQ(driver.eqBandCount, 2u); // the 1000 after the 0.0 is never used
    }
    // Every converter joins an integer side and a float side of the chain.
    for (AudioNodeId node : driver.converterNodes) {
        AudioUnit* unit = nullptr;
        ASSERT_EQ(driver.audioGraph->nodeInfo(node, nullptr, &unit), kAudioOK);
        AudioStreamBasicDescription in, out;
        ASSERT_EQ(unit->getStreamFormat(kUnitScopeInput, &in), kAudioOK);
        ASSERT_EQ(unit->getStreamFormat(kUnitScopeOutput, &out), kAudioOK);
        EXPECT_NE(isFloat32Format(in), isFloat32Format(out));
    }

    ASSERT_TRUE(driver.startAudioGraph());
    EXPECT_FALSE(driver.startAudioGraph()); // already running
    // Odd block sizes, one larger than the device's block.
    uint64_t rendered = 0;
    // The five blocks start at frames 0, 1, 442, 4538 and 9538. Exact equality holds only if a
    // trip through float and back returns each 16-bit sample unchanged and no block boundary drops
    // or repeats a frame.
    for (uint32_t frames : {1u, 441u, 4096u, 5000u, 17u}) {
        const std::vector<int16_t> out = device->render(frames);
        ASSERT_EQ(out, expectedPattern(rendered, frames)) << "block of " << frames;
        rendered += frames;
    }
    EXPECT_LE(driver.largestRequest.load(), 4096u);
    // No rate changes here, so the frames asked for equal the frames played, 9555 in all; anything
    // more would mean a node reads ahead.
    EXPECT_EQ(driver.framesRequested.load(), rendered);
}

// Each node total is the units plus the converters: equalizer, mixer and output make 3, and 2
// converters bring that to 5. The equalizer takes only float while the source and the device are
// 16-bit, so it needs one conversion in and one back.
INSTANTIATE_TEST_SUITE_P(Chains, GraphChains,
                         ::testing::Values(ChainCase{"OutputOnly", false, false, 1, 0},
                                           ChainCase{"MixerOutput", true, false, 3, 1},
                                           ChainCase{"EqualizerOutput", false, true, 4, 2},
                                           ChainCase{"EqualizerMixerOutput", true, true, 5, 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// A device that plays 48 kHz: the output refuses the canonical format, so one converter (with a
// rate change) goes between the render callback and the output.
class Device48k final : public OutputDevice {
public:
    std::string_view name() const override { return "test48k"; }
    AudioStreamBasicDescription format() const override {
        AudioStreamBasicDescription f = canonicalAudioStreamBasicDescription;
        f.mSampleRate = 48000.0;
        return f;
    }
    // Kept without ownership. render calls through it, so the device has to be open before it
    // renders.
    AudioStatus open(OutputRenderSource* s) override {
        source = s;
        return kAudioOK;
    }
    void close() override { source = nullptr; }
    AudioStatus start() override {
        running = true;
        return kAudioOK;
    }
    AudioStatus stop() override {
        running = false;
        return kAudioOK;
    }
    bool isRunning() const override { return running; }
    // Pulls in slices of at most 1000 frames: 48000 frames take 48 calls, and 2500 go as 1000,
    // 1000 and 500. The position passed along starts at 0 in each render call and counts frames,
    // while the sample pointer moves two samples per frame.
    std::vector<int16_t> render(uint32_t frames) {
        std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
        for (uint32_t done = 0; done < frames; done += 1000)
            source->renderOutput(out.data() + 2 * done, std::min(1000u, frames - done), done);
        return out;
    }
    OutputRenderSource* source = nullptr;
    bool running = false;
};

TEST(GraphNegotiation, AnOutputThatRefusesTheCanonicalFormatGetsAResamplingConverter) {
    auto device = std::make_shared<Device48k>();
    uint64_t frame = 0;
    GraphDriver driver(
        {}, [device] { return device; },
        [&](int16_t* s, uint32_t n) { fillSine(s, n, 1000.0, 0.5, &frame); });
    driver.createAudioGraph();
    // Proposing the canonical format to the output fails (the one error of the construction);
    // the negotiation then puts a converter in front of it and the graph builds.
    EXPECT_EQ(driver.errorCount.load(), 1);
    // The refused proposal stays in lastError although the build goes on to succeed, so an error
    // count of 1 does not mean a failed graph here.
    EXPECT_EQ(driver.lastError.load(), kAudioErrFormatNotSupported);
    ASSERT_TRUE(driver.audioGraph->isInitialized());
    ASSERT_EQ(driver.converterNodes.size(), 1u);
    ASSERT_TRUE(driver.startAudioGraph());
    const std::vector<int16_t> out = device->render(48000);
    // One second at 48 kHz takes about one second of 44.1 kHz input (and the few milliseconds the
    // resampler holds), and the tone keeps its pitch and level.
    EXPECT_NEAR(static_cast<double>(driver.framesRequested.load()), 44100.0, 500.0);
    // Measuring starts 4800 frames in, 0.1 s at 48 kHz, clear of the resampler's start. Samples
    // passed on without conversion would shift the tone to about 1088 Hz (1000 * 48000 / 44100),
    // far outside the 1 Hz tolerance.
    EXPECT_NEAR(frequencyHz(out, 4800, 43200, 48000.0), 1000.0, 1.0);
    // A sine of peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which is -9.03 dB against full
    // scale.
    EXPECT_NEAR(rmsDb(out, 4800, 43200), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.2);
}

TEST(GraphNegotiation, MismatchedFormatsAndBadTopologiesAreRefused) {
    AudioGraph graph([] { return std::make_shared<ManualOutput>(); });
    AudioNodeId eq = 0, out = 0, other = 0;
    // A graph takes nodes only once it is open, so eq gets its usable id from the second call.
    EXPECT_EQ(graph.addNode(kEqualizerUnitDescription, &eq), kGraphErrNotOpen);
    ASSERT_EQ(graph.open(), kAudioOK);
    EXPECT_EQ(graph.initialize(), kGraphErrNoOutputNode);
    ASSERT_EQ(graph.addNode(kEqualizerUnitDescription, &eq), kAudioOK);
    ASSERT_EQ(graph.addNode(kOutputUnitDescription, &out), kAudioOK);
    EXPECT_EQ(graph.addNode(kOutputUnitDescription, &other), kGraphErrOutputNodeExists);
    EXPECT_EQ(graph.addNode(AudioComponentDescription{fourCC("aufx"), fourCC("none"), 0, 0, 0}, &other),
              kAudioErrNoComponent);

    AudioUnit* eqUnit = nullptr;
    AudioUnit* outUnit = nullptr;
    ASSERT_EQ(graph.nodeInfo(eq, nullptr, &eqUnit), kAudioOK);
    ASSERT_EQ(graph.nodeInfo(out, nullptr, &outUnit), kAudioOK);
    // The equalizer takes float only; the output only what its device plays.
    EXPECT_EQ(eqUnit->setStreamFormat(kUnitScopeInput, canonicalAudioStreamBasicDescription),
              kAudioErrFormatNotSupported);
    EXPECT_EQ(outUnit->setStreamFormat(kUnitScopeInput, float32Format(44100, 2)),
              kAudioErrFormatNotSupported);

    // float into s16 without a converter does not build.
    ASSERT_EQ(graph.connectNodeInput(eq, 0, out, 0), kAudioOK);
    // The connection itself was accepted; the mismatch shows up when the graph is initialized, and
    // the failed attempt leaves the graph uninitialized and still editable.
    EXPECT_EQ(graph.initialize(), kGraphErrFormatMismatch);
    EXPECT_FALSE(graph.isInitialized());
    // The output already takes its input from the equalizer, so this edge would close a loop, and
    // the next one would feed a node into itself. Both are refused at connection time, before any
    // initialize.
    EXPECT_EQ(graph.connectNodeInput(out, 0, eq, 0), kGraphErrInvalidConnection);
    EXPECT_EQ(graph.connectNodeInput(eq, 0, eq, 0), kGraphErrInvalidConnection);
    EXPECT_EQ(graph.connectNodeInput(eq, 0, 999, 0), kGraphErrInvalidNode);

    // With a converter it builds; a removed node takes its connections with it.
    AudioNodeId conv = 0;
    AudioUnit* convUnit = nullptr;
    ASSERT_EQ(graph.addNode(kConverterUnitDescription, &conv), kAudioOK);
    ASSERT_EQ(graph.nodeInfo(conv, nullptr, &convUnit), kAudioOK);
    // Only the input side is set. The output side keeps the format the unit was created with, and
    // that already suits the output unit.
    ASSERT_EQ(convUnit->setStreamFormat(kUnitScopeInput, float32Format(44100, 2)), kAudioOK);
    ASSERT_EQ(graph.connectNodeInput(eq, 0, conv, 0), kAudioOK);
    // Input 0 of the output was fed by the equalizer until now. This connection has to take its
    // place, since the direct float link would still make initialize fail.
    ASSERT_EQ(graph.connectNodeInput(conv, 0, out, 0), kAudioOK);
    EXPECT_EQ(graph.initialize(), kAudioOK);
    EXPECT_EQ(graph.removeNode(out), kGraphErrInvalidNode); // its device is in use
    EXPECT_EQ(graph.removeNode(conv), kAudioOK);
    EXPECT_EQ(graph.removeNode(conv), kGraphErrInvalidNode);
    bool updated = false;
    EXPECT_EQ(graph.update(&updated), kAudioOK); // the output alone, fed silence
    EXPECT_TRUE(updated);
}

TEST(GraphNegotiation, UnitPropertiesAndParametersCheckTheirArguments) {
    AudioGraph graph([] { return std::make_shared<ManualOutput>(); });
    ASSERT_EQ(graph.open(), kAudioOK);
    AudioNodeId mixer = 0, eq = 0;
    ASSERT_EQ(graph.addNode(kMixerUnitDescription, &mixer), kAudioOK);
    ASSERT_EQ(graph.addNode(kEqualizerUnitDescription, &eq), kAudioOK);
    AudioUnit* m = nullptr;
    AudioUnit* e = nullptr;
    ASSERT_EQ(graph.nodeInfo(mixer, nullptr, &m), kAudioOK);
    ASSERT_EQ(graph.nodeInfo(eq, nullptr, &e), kAudioOK);

    // An input count of 1 is accepted and 2 is refused, so the mixer cannot be given a second
    // source this way.
    EXPECT_EQ(m->setUInt32Property(kUnitPropertyElementCount, kUnitScopeInput, 1), kAudioOK);
    EXPECT_EQ(m->setUInt32Property(kUnitPropertyElementCount, kUnitScopeInput, 2),
              kAudioErrInvalidPropertyValue);
    // A known property in the wrong scope: the slice limit is set in the global scope. The unknown
    // id 999 gets a different error, so callers can tell the two mistakes apart.
    EXPECT_EQ(m->setUInt32Property(kUnitPropertyMaximumFramesPerSlice, kUnitScopeInput, 4096),
              kAudioErrInvalidScope);
    EXPECT_EQ(m->setUInt32Property(999, kUnitScopeGlobal, 1), kAudioErrInvalidProperty);
    // Two bytes where the property holds a uint32_t: the call is refused for its size, whatever
    // the value.
    const uint16_t small = 1;
    EXPECT_EQ(m->setProperty(kUnitPropertyMaximumFramesPerSlice, kUnitScopeGlobal, 0, &small, sizeof small),
              kAudioErrInvalidPropertySize);
    EXPECT_EQ(m->setParameter(kMixerParamVolume, kUnitScopeOutput, 0, 0.25f), kAudioOK);
    float v = 0;
    EXPECT_EQ(m->getParameter(kMixerParamVolume, kUnitScopeOutput, 0, &v), kAudioOK);
    EXPECT_EQ(v, 0.25f);
    // NaN compares false with both ends of a range, so a check written as "below or above" would
    // let it through; it has to be caught explicitly.
    EXPECT_EQ(
        m->setParameter(kMixerParamVolume, kUnitScopeOutput, 0, std::numeric_limits<float>::quiet_NaN()),
        kAudioErrInvalidPropertyValue);
    // The mixer takes s16 or float at its output's rate.
    EXPECT_EQ(m->setStreamFormat(kUnitScopeInput, canonicalAudioStreamBasicDescription), kAudioOK);
    AudioStreamBasicDescription at48 = canonicalAudioStreamBasicDescription;
    at48.mSampleRate = 48000;
    EXPECT_EQ(m->setStreamFormat(kUnitScopeInput, at48), kAudioErrFormatNotSupported);

    EXPECT_EQ(e->setUInt32Property(kUnitPropertyEqualizerBandCount, kUnitScopeGlobal, 24), kAudioOK);
    EXPECT_EQ(e->setUInt32Property(kUnitPropertyEqualizerBandCount, kUnitScopeGlobal, 0),
              kAudioErrInvalidPropertyValue);
    uint32_t bands = 0, size = sizeof bands;
    EXPECT_EQ(e->getProperty(kUnitPropertyEqualizerBandCount, kUnitScopeGlobal, 0, &bands, &size), kAudioOK);
    EXPECT_EQ(bands, 24u);
    // Each band has its own parameter id, the base plus the band index, so 23 is the last of the
    // 24 bands set above.
    EXPECT_EQ(e->setParameter(kEqualizerParamGain + 23, kUnitScopeGlobal, 0, 6.0f), kAudioOK);
    EXPECT_EQ(e->getParameter(kEqualizerParamGain + 23, kUnitScopeGlobal, 0, &v), kAudioOK);
    EXPECT_EQ(v, 6.0f);
    EXPECT_EQ(e->getParameter(kEqualizerParamBandwidth + 3, kUnitScopeGlobal, 0, &v), kAudioOK);
    EXPECT_EQ(v, kEqualizerDefaultBandwidthOctaves);
    // Band indices run from 0 to kEqualizerMaxBands - 1, so this id is one past the end.
    EXPECT_EQ(e->setParameter(kEqualizerParamGain + kEqualizerMaxBands, kUnitScopeGlobal, 0, 1.0f),
              kAudioErrInvalidParameter);
    EXPECT_EQ(e->setParameter(kEqualizerParamFrequency, kUnitScopeGlobal, 0, -5.0f),
              kAudioErrInvalidPropertyValue);
    EXPECT_EQ(e->setParameter(kEqualizerParamGain, kUnitScopeInput, 0, 1.0f), kAudioErrInvalidScope);
}

} // namespace
} // namespace ondabar::audio::testing
