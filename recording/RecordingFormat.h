#pragma once

// What a stream's packets are written as when it is recorded: the stream's own compressed audio,
// never re-encoded. MPEG audio frames and AC-3 sync frames are files when put back to back; AAC
// is written as ADTS, each raw packet (out of MP4 or fragmented MP4) getting the 7-byte header
// built from the stream's AudioSpecificConfig, while packets that already are ADTS frames (ADTS
// streams, AAC out of MPEG-TS) are written as they are. Codecs whose packets need a container
// to be played (Vorbis, Opus, FLAC, ALAC, PCM) are not recorded.

#include "platform/audio/AudioTypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ondabar::recording {

// The fixed fields of an ADTS header: the AAC profile (object type minus 1), the sampling
// frequency index and the channel configuration.
struct AdtsConfig {
    uint8_t profile = 1;
    uint8_t sampleRateIndex = 4;
    uint8_t channelConfiguration = 2;
    bool operator==(const AdtsConfig&) const = default;
};

struct RecordingFormat {
    std::string extension; // "mp3", "mp2", "mp1", "aac", "ac3" (no dot)
    bool takesId3Tags = false;
    // AAC: the header for packets that come without one.
    std::optional<AdtsConfig> adts;
};

// The recording format of a stream of `format` in a container of `fileType` with the magic
// cookie `cookie`. Nothing, with `why` set to a phrase for the user, when it cannot be recorded.
std::optional<RecordingFormat> recordingFormatFor(const audio::AudioStreamBasicDescription& format,
                                                  uint32_t fileType, std::span<const uint8_t> cookie,
                                                  std::string* why);

// The ADTS fields of an MPEG-4 AudioSpecificConfig: its core AAC object type (an SBR or PS
// configuration is written as the AAC-LC core it extends, as ADTS streams of HE-AAC are), sampling
// frequency index and channel configuration. Nothing for a configuration ADTS cannot describe (an
// explicit sampling rate, an object type above 4, channel configuration 0).
std::optional<AdtsConfig> adtsConfigFromAudioSpecificConfig(std::span<const uint8_t> config);

// Whether `packet` is one whole ADTS frame: a valid header whose frame length is the packet's size.
bool isAdtsFrame(std::span<const uint8_t> packet);

// The 7-byte ADTS header (no CRC) of a frame carrying `payloadBytes` bytes of raw AAC. The
// payload must leave the frame within the header's 13-bit length (payloadBytes <= 8184).
std::array<uint8_t, 7> adtsHeader(const AdtsConfig& config, uint32_t payloadBytes);
inline constexpr uint32_t kMaxAdtsPayloadBytes = 8191 - 7;

} // namespace ondabar::recording
