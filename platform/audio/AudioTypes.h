#pragma once

// The audio records shared by the parser, the converter, the graph and the engine. Layouts and
// four-character code values are fixed: formats are compared byte for byte, and the file type
// codes are the values data sources derive from MIME types and file extensions.

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace ondabar::audio {

// Status of an audio platform call: 0 is success; everything else is an error code (often a
// four-character code), except `kInputExhaustedStatus`, which an input procedure returns to end a
// conversion fill without error.
using AudioStatus = int32_t;
inline constexpr AudioStatus kAudioOK = 0;

// Packs four characters big-endian into 32 bits: fourCC("lpcm") == 0x6C70636D.
constexpr uint32_t fourCC(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// The four characters of a code, for log lines ('?' for bytes that are not printable).
inline std::string fourCCText(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
        text[static_cast<size_t>(i)] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

// Format ids.
inline constexpr uint32_t kFormatLinearPCM = fourCC("lpcm");
inline constexpr uint32_t kFormatMPEGLayer1 = fourCC(".mp1");
inline constexpr uint32_t kFormatMPEGLayer2 = fourCC(".mp2");
inline constexpr uint32_t kFormatMPEGLayer3 = fourCC(".mp3");
inline constexpr uint32_t kFormatMPEG4AAC = fourCC("aac ");
inline constexpr uint32_t kFormatMPEG4AAC_HE = fourCC("aach");
inline constexpr uint32_t kFormatMPEG4AAC_HEv2 = fourCC("aacp");
inline constexpr uint32_t kFormatAC3 = fourCC("ac-3");
inline constexpr uint32_t kFormatALAC = fourCC("alac");
inline constexpr uint32_t kFormatFLAC = fourCC("flac");
inline constexpr uint32_t kFormatOpus = fourCC("opus");
inline constexpr uint32_t kFormatVorbis = fourCC("vorb");

// Linear PCM format flags.
inline constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// File type codes (the audio file type hint). 0 means no hint.
inline constexpr uint32_t kFileTypeMP3 = fourCC("MPG3");
inline constexpr uint32_t kFileTypeMP2 = fourCC("MPG2");
inline constexpr uint32_t kFileTypeMP1 = fourCC("MPG1");
inline constexpr uint32_t kFileTypeWAVE = fourCC("WAVE");
inline constexpr uint32_t kFileTypeAIFC = fourCC("AIFC");
inline constexpr uint32_t kFileTypeAIFF = fourCC("AIFF");
inline constexpr uint32_t kFileTypeM4A = fourCC("m4af");
inline constexpr uint32_t kFileTypeMPEG4 = fourCC("mp4f");
inline constexpr uint32_t kFileTypeADTS = fourCC("adts");
inline constexpr uint32_t kFileTypeCAF = fourCC("caff");
inline constexpr uint32_t kFileTypeAC3 = fourCC("ac-3");
inline constexpr uint32_t kFileType3GP = fourCC("3gpp");
inline constexpr uint32_t kFileType3GP2 = fourCC("3gp2");
inline constexpr uint32_t kFileTypeFLAC = fourCC("flac");
inline constexpr uint32_t kFileTypeOgg = fourCC("ogg ");

// The audio format record: nine fields, 40 bytes.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(std::is_trivially_copyable_v<AudioStreamBasicDescription>);

// Byte-for-byte comparison over all 40 bytes, as the engine compares formats.
inline bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Where one packet lies in a batch of packet bytes.
struct AudioStreamPacketDescription {
    int64_t mStartOffset = 0;
    uint32_t mVariableFramesInPacket = 0;
    uint32_t mDataByteSize = 0;
};
static_assert(sizeof(AudioStreamPacketDescription) == 16);

// One entry of a format list: a format and its channel layout tag (48 bytes with padding).
struct AudioFormatListItem {
    AudioStreamBasicDescription mASBD;
    uint32_t mChannelLayoutTag = 0;
};
static_assert(sizeof(AudioFormatListItem) == 48);

struct AudioBuffer {
    uint32_t mNumberChannels = 0;
    uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// A list of buffers; callers that need more than one allocate room for them after the first.
struct AudioBufferList {
    uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};

// The engine's one PCM format: 44100 Hz, signed 16-bit, packed, interleaved stereo.
inline constexpr AudioStreamBasicDescription canonicalAudioStreamBasicDescription{
    44100.0, kFormatLinearPCM, kFormatFlagIsSignedInteger | kFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};
// Its figures, for code that counts in them (every seconds-to-frames conversion uses the rate).
inline constexpr double kCanonicalSampleRate = canonicalAudioStreamBasicDescription.mSampleRate;
inline constexpr uint32_t kCanonicalChannelCount = canonicalAudioStreamBasicDescription.mChannelsPerFrame;
inline constexpr uint32_t kCanonicalBytesPerFrame = canonicalAudioStreamBasicDescription.mBytesPerFrame;

} // namespace ondabar::audio
