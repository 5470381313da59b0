#pragma once

// MPEG transport stream (188-byte packets, as HLS segments and broadcast recordings carry it):
// the program association and program map tables give the first audio stream of a supported
// type (AAC in ADTS, MPEG audio, AC-3); its PES packets are reassembled and their payload, the
// elementary stream, is parsed by that format's own frame parser, whose packets and properties
// come out of this parser unchanged (ADTS frames whole, header included).
//
// Faults: a lost packet (a continuity counter that jumps) or a packet flagged as damaged drops
// the PES packet being assembled and makes the frame parser look for its next frame; lost sync
// (a packet that does not start with 0x47) is found again by looking for two sync bytes 188
// bytes apart, and costs nothing when no packet was lost with it. Tables are checked with their CRC. Seeking
// is estimated from the transport bytes seen per audio packet, and the parser then finds its footing again
// the same way.
//
// The data offset reported is the transport stream offset of the packet that began the PES
// packet holding the first audio frame.
//
// Timed metadata: a program's ID3 stream (stream type 0x15 with an "ID3 " metadata descriptor, as
// HLS segments carry it) is read too; a title its tags name (kStreamPropertyStreamTitle) is
// reported before the first audio PES packet whose presentation time is at or after the tag's,
// or at once when the audio has already got there or carries no times. Titles not yet reported
// are dropped at a discontinuity (their audio is not the audio that follows).

#include "platform/audio/ContainerParser.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondabar::audio {

// File type code of an MPEG transport stream (".ts", "video/mp2t").
inline constexpr uint32_t kFileTypeMPEG2TS = fourCC("mp2t");

SniffResult sniffMpegTs(const uint8_t* data, size_t size);

class TsParser final : public ContainerParser {
public:
    static constexpr size_t kPacketBytes = 188;

    explicit TsParser(uint32_t fileType);
    ~TsParser() override;

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override;

    // Diagnostics: continuity errors and sync losses found so far.
    uint64_t continuityErrors() const { return continuityErrors_; }
    uint64_t syncLosses() const { return syncLosses_; }

    class EsOutput; // forwards the frame parser's reports (TsParser.cpp)

private:
    struct Section {
        std::vector<uint8_t> bytes;
        bool active = false;
    };

    AudioStatus packet(const uint8_t* p, int64_t offset, ParserOutput& out);
    void sectionPayload(Section& section, const uint8_t* payload, size_t size, bool unitStart, uint16_t pid);
    void table(const std::vector<uint8_t>& section, uint16_t pid);
    void programAssociation(const uint8_t* s, size_t size);
    void programMap(const uint8_t* s, size_t size);
    AudioStatus pesPayload(const uint8_t* payload, size_t size, bool unitStart, int64_t offset,
                           ParserOutput& out);
    AudioStatus feedElementaryStream(const uint8_t* data, size_t size, ParserOutput& out);
    // A packet of the ID3 stream; a complete tag's title goes into pendingTitles_.
    void metadataPayload(const uint8_t* payload, size_t size, bool unitStart, ParserOutput& out);
    void metadataTagComplete(ParserOutput& out);
    // Reports the pending titles whose time the audio has reached.
    void reportDueTitles(ParserOutput& out);
    // Drops the PES packet and frame state: the next bytes do not continue the last ones.
    void breakElementaryStream();

    bool synced_ = false;
    uint16_t pmtPid_ = 0x1FFF;
    uint16_t audioPid_ = 0x1FFF;
    uint8_t audioFormatKey_ = 0; // which frame parser the stream type needs
    AudioStatus unsupportedStatus_ = kAudioOK;
    int lastContinuity_ = -1;
    Section pat_;
    Section pmt_;

    // PES packet being assembled.
    bool inPes_ = false;
    std::vector<uint8_t> pesHeader_; // until the header is complete
    bool pesHeaderDone_ = false;
    int64_t pesPayloadLeft_ = -1; // -1: length not declared
    int64_t pesStartOffset_ = 0;  // transport offset of the packet that began it

    // The elementary stream and its frame parser.
    std::unique_ptr<ContainerParser> esParser_;
    std::unique_ptr<EsOutput> esOutput_;
    std::vector<uint8_t> esBuffer_;
    size_t esPos_ = 0;
    int64_t esOffset_ = 0; // elementary stream offset of esBuffer_[esPos_]
    uint64_t esSkip_ = 0;
    size_t esNeeded_ = 0;

    // The ID3 stream and the titles its tags named, not reported yet (a few: they are due
    // within a PES packet or two of audio).
    uint16_t metadataPid_ = 0x1FFF;
    std::vector<uint8_t> metadataPes_; // the PES packet being assembled, header included
    bool inMetadataPes_ = false;
    struct PendingTitle {
        std::optional<uint64_t> pts; // 90 kHz
        std::string title;
    };
    std::vector<PendingTitle> pendingTitles_;
    std::optional<uint64_t> audioPts_; // of the audio PES packet being read

    uint64_t continuityErrors_ = 0;
    uint64_t syncLosses_ = 0;
    uint64_t transportBytes_ = 0; // bytes seen since the audio started
    bool audioStarted_ = false;
    int64_t dataOffset_ = 0;
};

} // namespace ondabar::audio
