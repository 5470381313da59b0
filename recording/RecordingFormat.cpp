#include "recording/RecordingFormat.h"

#include "platform/audio/ConverterCookies.h"

namespace ondabar::recording {

namespace {

// Reads `bits` bits (at most 24) from a bit position, most significant first; false past the end.
bool readBits(std::span<const uint8_t> data, size_t& position, unsigned bits, uint32_t& out) {
    out = 0;
    for (unsigned i = 0; i < bits; ++i, ++position) {
        if (position / 8 >= data.size())
            return false;
        out = (out << 1) | ((data[position / 8] >> (7 - position % 8)) & 1u);
    }
    return true;
}

bool readObjectType(std::span<const uint8_t> data, size_t& position, uint32_t& type) {
    if (!readBits(data, position, 5, type))
        return false;
    if (type == 31) {
        uint32_t extension = 0;
        if (!readBits(data, position, 6, extension))
            return false;
        type = 32 + extension;
    }
    return true;
}

} // namespace

std::optional<AdtsConfig> adtsConfigFromAudioSpecificConfig(std::span<const uint8_t> config) {
    size_t position = 0;
    uint32_t objectType = 0;
    uint32_t rateIndex = 0;
    uint32_t channels = 0;
    if (!readObjectType(config, position, objectType) || !readBits(config, position, 4, rateIndex) ||
        rateIndex == 15 || !readBits(config, position, 4, channels))
        return std::nullopt;
    if (objectType == 5 || objectType == 29) {
        // SBR or PS: the extension's rate, then the core object type; ADTS carries the core at
        // its own rate, and the decoder finds the extension in the data.
        uint32_t extensionRateIndex = 0;
        if (!readBits(config, position, 4, extensionRateIndex) || extensionRateIndex == 15 ||
            !readObjectType(config, position, objectType))
            return std::nullopt;
    }
    if (objectType < 1 || objectType > 4 || channels == 0 || channels > 7)
        return std::nullopt;
    return AdtsConfig{static_cast<uint8_t>(objectType - 1), static_cast<uint8_t>(rateIndex),
                      static_cast<uint8_t>(channels)};
}

bool isAdtsFrame(std::span<const uint8_t> packet) {
    if (packet.size() < 7 || packet[0] != 0xFF || (packet[1] & 0xF6) != 0xF0)
        return false;
    const uint32_t length = ((packet[3] & 0x03u) << 11) | (static_cast<uint32_t>(packet[4]) << 3) |
                            (static_cast<uint32_t>(packet[5]) >> 5);
    return length == packet.size();
}

std::array<uint8_t, 7> adtsHeader(const AdtsConfig& config, uint32_t payloadBytes) {
    const uint32_t length = payloadBytes + 7;
    return {
        0xFF,
        0xF1, // MPEG-4, layer 0, no CRC
        static_cast<uint8_t>(((config.profile & 0x03u) << 6) | ((config.sampleRateIndex & 0x0Fu) << 2) |
                             ((config.channelConfiguration >> 2) & 0x01u)),
        static_cast<uint8_t>(((config.channelConfiguration & 0x03u) << 6) | ((length >> 11) & 0x03u)),
        static_cast<uint8_t>((length >> 3) & 0xFFu),
        static_cast<uint8_t>(((length & 0x07u) << 5) | 0x1Fu), // buffer fullness 0x7FF: variable rate
        0xFC,                                                  // one raw data block
    };
}

std::optional<RecordingFormat> recordingFormatFor(const audio::AudioStreamBasicDescription& format,
                                                  uint32_t fileType, std::span<const uint8_t> cookie,
                                                  std::string* why) {
    (void)fileType;
    auto refuse = [why](const std::string& text) -> std::optional<RecordingFormat> {
        if (why)
            *why = text;
        return std::nullopt;
    };
    switch (format.mFormatID) {
    case audio::kFormatMPEGLayer3:
        return RecordingFormat{"mp3", true, std::nullopt};
    case audio::kFormatMPEGLayer2:
        return RecordingFormat{"mp2", true, std::nullopt};
    case audio::kFormatMPEGLayer1:
        return RecordingFormat{"mp1", true, std::nullopt};
    case audio::kFormatAC3:
        return RecordingFormat{"ac3", false, std::nullopt};
    case audio::kFormatMPEG4AAC:
    case audio::kFormatMPEG4AAC_HE:
    case audio::kFormatMPEG4AAC_HEv2: {
        std::optional<std::vector<uint8_t>> config;
        if (!cookie.empty())
            config = audio::decoderConfigFromCookie(format.mFormatID, cookie);
        if (!config || config->empty())
            config = audio::aacConfigFromFormat(format);
        const auto adts = adtsConfigFromAudioSpecificConfig(*config);
        if (!adts)
            return refuse("its AAC configuration cannot be written as ADTS");
        return RecordingFormat{"aac", false, adts};
    }
    default:
        return refuse("its audio (" + audio::fourCCText(format.mFormatID) +
                      ") cannot be written without re-encoding it");
    }
}

} // namespace ondabar::recording
