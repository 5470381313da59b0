#pragma once

// Test helpers for parsing and converting whole files: an engine-like driver of AudioFileStream
// and AudioConverter, ffmpeg reference decodes, and a delay-tolerant PCM comparison.

#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFileStream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondabar::audio::test {

std::string fixturePath(const std::string& name);
std::vector<uint8_t> readFileBytes(const std::string& path);
bool haveFfmpeg();
// The file decoded by the ffmpeg tool to 44100 Hz s16 interleaved stereo.
std::vector<int16_t> referenceDecode(const std::string& path);

struct PcmMatch {
    double correlation = 0; // Pearson correlation over the overlap, both channels
    long lagFrames = 0;     // ours[i + lag] lines up with reference[i]
    size_t overlapFrames = 0;
};
// Finds the lag (within ±maxLagFrames) that lines the two up best and correlates them there.
PcmMatch comparePcm(const std::vector<int16_t>& reference, const std::vector<int16_t>& ours,
                    long maxLagFrames = 12000);

// Drives a stream and a converter the way the player does: a converter is made at the data
// format event (and given the magic cookie), packets before the data offset are dropped, and each
// batch is offered whole to the input procedure, which returns 100 once it has given it.
class DecodeHarness {
public:
    explicit DecodeHarness(uint32_t fileTypeHint = 0, uint32_t fillFrames = 8192);
    ~DecodeHarness();

    // Feeds `bytes` in pieces of `chunkBytes`; returns the first parse failure, or 0.
    AudioStatus feed(const std::vector<uint8_t>& bytes, size_t chunkBytes = 65536);
    AudioStatus parse(const uint8_t* data, size_t size, uint32_t flags = 0);

    // Makes a new converter at every data format event, also after the data offset (the engine
    // keeps its first one; chained streams of another format need this).
    bool recreateOnEveryFormat = false;
    // A fill size list used in turn (odd sizes); empty uses fillFrames.
    std::vector<uint32_t> fillPattern;

    // Every packet's bytes back to back, and per packet (size, variable frames), when recording.
    bool recordPackets = false;
    std::vector<uint8_t> packetBytes;
    std::vector<std::pair<uint32_t, uint32_t>> packetShapes;

    std::vector<int16_t> pcm;
    std::vector<uint32_t> propertyEvents;
    uint32_t dataFormatEvents = 0;
    std::vector<size_t> pcmFramesAtFormat; // PCM frames produced when each data format arrived
    uint64_t packetCount = 0;
    AudioStatus conversionError = 0;
    AudioStreamBasicDescription format{};
    AudioFileStream* stream() { return stream_.get(); }
    AudioConverter* converter() { return converter_.get(); }

private:
    static void onProperty(void* self, AudioFileStream* stream, uint32_t id, uint32_t* flags);
    static void onPackets(void* self, uint32_t bytes, uint32_t packets, const void* data,
                          const AudioStreamPacketDescription* descriptions);
    void makeConverter();
    void convertBatch(uint32_t bytes, uint32_t packets, const void* data,
                      const AudioStreamPacketDescription* descriptions);

    std::unique_ptr<AudioFileStream> stream_;
    std::unique_ptr<AudioConverter> converter_;
    uint32_t fillFrames_;
    size_t fillIndex_ = 0;
    bool parsedHeader_ = false;
    std::vector<int16_t> scratch_;
};

} // namespace ondabar::audio::test
