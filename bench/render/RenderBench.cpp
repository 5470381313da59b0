// Renders one second of audio per iteration through each of the player's four chains (and the
// equalizer with all 24 bands), offline through a ManualOutput in blocks of 1024 frames: the
// reported CPU time per iteration is the CPU time the graph needs per second of audio.

#include "platform/output/AudioGraph.h"
#include "tests/common/ManualOutput.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace ondabar::audio {
namespace {

using ondabar::testing::ManualOutput;

// One second of a two-tone signal, computed once, so the source costs a copy and the figures
// are the graph's.
struct Source {
    // Both tones make whole cycles in one second (441 and 3087), so the buffer can repeat without
    // a click. Their amplitudes add up to at most 12000, well inside the 16-bit range.
    Source()
        : second(44100 * 2) {
        for (size_t i = 0; i < 44100; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            const auto v = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 441 * t) +
                                                4000 * std::sin(2 * std::numbers::pi * 3087 * t));
            second[2 * i] = second[2 * i + 1] = v;
        }
    }
    // Copies interleaved 16-bit stereo, 4 bytes per frame, and goes back to the start when the
    // second runs out. With frame at 44000 and 1024 frames wanted, it copies 100, then 924 from
    // the beginning, and leaves frame at 924.
    static AudioStatus render(void* ref, RenderFlags*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                              AudioBufferList* io) {
        auto* self = static_cast<Source*>(ref);
        auto* out = static_cast<int16_t*>(io->mBuffers[0].mData);
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min<uint32_t>(frames - done, static_cast<uint32_t>(44100 - self->frame));
            std::memcpy(out + 2 * done, self->second.data() + 2 * self->frame, static_cast<size_t>(n) * 4);
            self->frame = (self->frame + n) % 44100;
            done += n;
        }
        return kAudioOK;
    }
    std::vector<int16_t> second;
    // The next frame to copy, kept between calls and always below 44100.
    uint64_t frame = 0;
};

// Builds callback -> [s16->f32] -> equalizer -> [mixer] -> [f32->s16] -> output, leaving out
// what the chain does not have, as the player's negotiation does.
struct Chain {
    // Works from the output back towards the source: `first` is the node that will get the
    // callback, `last` the float node nearest the output. With neither mixer nor equalizer the
    // callback feeds the output node directly.
    Chain(bool mixer, uint32_t bands)
        : graph([this] { return device; }) {
        graph.open();
        AudioNodeId out = 0;
        graph.addNode(kOutputUnitDescription, &out);
        AudioNodeId first = out;
        AudioNodeId last = 0; // the float node feeding the output converter
        if (mixer) {
            AudioNodeId mix = 0;
            AudioUnit* unit = nullptr;
            graph.addNode(kMixerUnitDescription, &mix);
            graph.nodeInfo(mix, nullptr, &unit);
            unit->setParameter(kMixerParamVolume, kUnitScopeOutput, 0, 0.8f);
            first = last = mix;
        }
        if (bands > 0) {
            AudioNodeId eq = 0;
            AudioUnit* unit = nullptr;
            graph.addNode(kEqualizerUnitDescription, &eq);
            graph.nodeInfo(eq, nullptr, &unit);
            unit->setUInt32Property(kUnitPropertyEqualizerBandCount, kUnitScopeGlobal, bands);
            for (uint32_t i = 0; i < bands; ++i) {
                // Spreads the bands evenly over nine octaves: three bands land at 31.25, about 707
                // and 16000 Hz. The max() avoids a division by zero for a single band.
                unit->setParameter(
                    kEqualizerParamFrequency + i, kUnitScopeGlobal, 0,
                    static_cast<float>(31.25 * std::pow(2.0, i * 9.0 / std::max(1u, bands - 1))));
                // Gains alternate between -2 and +3, so no band is left flat.
                unit->setParameter(kEqualizerParamGain + i, kUnitScopeGlobal, 0, (i % 2 ? 3.0f : -2.0f));
            }
            // The mixer's input is switched to float to match the equalizer before the two are
            // joined. Without a mixer the equalizer itself feeds the output converter.
            if (mixer) {
                AudioUnit* mixUnit = nullptr;
                graph.nodeInfo(last, nullptr, &mixUnit);
                mixUnit->setStreamFormat(kUnitScopeInput, float32Format(44100, 2));
                graph.connectNodeInput(eq, 0, last, 0);
            } else {
                last = eq;
            }
            // The source delivers 16-bit samples and the equalizer is fed float, so this converter
            // becomes the new head of the chain.
            AudioNodeId in = converter(canonicalAudioStreamBasicDescription, float32Format(44100, 2));
            graph.connectNodeInput(in, 0, eq, 0);
            first = in;
        }
        // 0 stands for no float node, in which case nothing has to be converted back to 16 bits.
        if (last != 0) {
            AudioNodeId conv = converter(float32Format(44100, 2), canonicalAudioStreamBasicDescription);
            graph.connectNodeInput(last, 0, conv, 0);
            graph.connectNodeInput(conv, 0, out, 0);
        }
        // Set only now because `first` is not final until the chain is built. The graph keeps a
        // pointer to source, so a Chain must stay where it was constructed.
        graph.setNodeInputCallback(first, 0, RenderCallbackStruct{&Source::render, &source});
        ok = graph.initialize() == kAudioOK && graph.start() == kAudioOK;
    }

    AudioNodeId converter(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out) {
        AudioNodeId node = 0;
        AudioUnit* unit = nullptr;
        graph.addNode(kConverterUnitDescription, &node);
        graph.nodeInfo(node, nullptr, &unit);
        unit->setStreamFormat(kUnitScopeInput, in);
        unit->setStreamFormat(kUnitScopeOutput, out);
        return node;
    }

    // The order of these members matters: graph is declared last of the three, so it is destroyed
    // before the device and the source it uses.
    std::shared_ptr<ManualOutput> device = std::make_shared<ManualOutput>();
    Source source;
    AudioGraph graph;
    bool ok = false;
};

void renderChain(benchmark::State& state, bool mixer, uint32_t bands) {
    // Built before the timed loop, so only rendering is measured.
    Chain chain(mixer, bands);
    if (!chain.ok) {
        state.SkipWithError("the chain did not build");
        return;
    }
    std::vector<int16_t> block(1024 * 2);
    for (auto _ : state) {
        // 43 blocks of 1024 frames and a last one of 68 make exactly 44100.
        for (uint32_t done = 0; done < 44100; done += 1024)
            chain.device->render(block.data(), std::min(1024u, 44100 - done));
        benchmark::DoNotOptimize(block.data());
    }
    // Each iteration renders one second, so the iteration count is also the seconds of audio.
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()));
}

BENCHMARK_CAPTURE(renderChain, output, false, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderChain, mixer_output, true, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderChain, equalizer3_output, false, 3u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderChain, equalizer3_mixer_output, true, 3u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderChain, equalizer24_mixer_output, true, 24u)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondabar::audio

BENCHMARK_MAIN();
