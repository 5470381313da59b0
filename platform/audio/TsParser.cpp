#include "platform/audio/TsParser.h"

#include "platform/Log.h"
#include "platform/audio/Ac3Parser.h"
#include "platform/audio/AdtsParser.h"
#include "platform/audio/Mp3Parser.h"
#include "platform/audio/ParserBytes.h"
#include "platform/audio/StreamTags.h"

#include <algorithm>
#include <cstring>

namespace ondabar::audio {
namespace {

constexpr uint8_t kSync = 0x47;
constexpr uint16_t kPatPid = 0;
// The PID of null packets, used here to mean that no audio stream has been chosen. packet()
// excludes it explicitly, so stuffing is not mistaken for audio.
constexpr uint16_t kNoPid = 0x1FFF;
constexpr size_t kMaxSectionBytes = 1024;
// Nine fixed bytes plus the longest remainder that the one-byte header length can state.
constexpr size_t kMaxPesHeaderBytes = 9 + 255;
// The elementary stream bytes a frame parser may make us hold without using them.
constexpr size_t kMaxEsBufferBytes = 1u << 20;

enum AudioFormatKey : uint8_t { kNoAudio = 0, kAdtsAudio, kMpegAudio, kAc3Audio };

// Works from the highest bit down without a final inversion. Run over an intact section including
// its stored CRC, it gives 0, which is what table() tests for.
uint32_t crc32Mpeg(const uint8_t* p, size_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// The largest ID3 tag of the metadata stream that is read; a larger one is dropped.
constexpr size_t kMaxMetadataTagBytes = 64u << 10;
constexpr size_t kMaxPendingTitles = 8;
constexpr uint64_t kPtsModulus = uint64_t{1} << 33;

// Whether a PMT entry is an ID3 timed metadata stream: type 0x15 with a metadata descriptor (tag
// 0x26) or a registration descriptor (tag 0x05) naming "ID3 ".
bool isId3Metadata(uint8_t streamType, const uint8_t* descriptors, size_t size) {
    if (streamType != 0x15)
        return false;
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t tag = descriptors[at];
        const size_t length = descriptors[at + 1];
        if (at + 2 + length > size)
            break;
        if (tag == 0x26 || tag == 0x05)
            for (size_t i = 0; i + 4 <= length; ++i)
                if (std::memcmp(descriptors + at + 2 + i, "ID3 ", 4) == 0)
                    return true;
        at += 2 + length;
    }
    return false;
}

// The presentation time of a PES header (9 bytes and its optional fields), when it has one.
std::optional<uint64_t> pesPts(const uint8_t* header, size_t size) {
    if (size < 14 || (header[7] & 0x80) == 0)
        return std::nullopt;
    const uint8_t* p = header + 9;
    return (uint64_t{p[0] & 0x0Eu} << 29) | (uint64_t{p[1]} << 22) | (uint64_t{p[2] & 0xFEu} << 14) |
           (uint64_t{p[3]} << 7) | (p[4] >> 1);
}

// a >= b on the 33-bit clock that wraps: b lies at most half its range before a.
bool ptsNotBefore(uint64_t a, uint64_t b) {
    return ((a - b) % kPtsModulus) < kPtsModulus / 2;
}

// The frame format a PMT entry carries, from its stream type and descriptors.
AudioFormatKey formatOf(uint8_t streamType, const uint8_t* descriptors, size_t size) {
    switch (streamType) {
    case 0x0F:
        return kAdtsAudio;
    case 0x03:
    case 0x04:
        return kMpegAudio;
    case 0x81:
        return kAc3Audio;
    case 0x06: // private data: AC-3 is announced by a descriptor
        // Each descriptor is a tag byte, a length byte and that many bytes of data. One that
        // claims to reach past the end stops the search, and the entry counts as no audio.
        for (size_t at = 0; at + 2 <= size;) {
            const uint8_t tag = descriptors[at];
            const size_t length = descriptors[at + 1];
            if (at + 2 + length > size)
                break;
            if (tag == 0x6A ||
                (tag == 0x05 && length >= 4 && std::memcmp(descriptors + at + 2, "AC-3", 4) == 0))
                return kAc3Audio;
            at += 2 + length;
        }
        return kNoAudio;
    default:
        return kNoAudio;
    }
}

std::unique_ptr<ContainerParser> makeFrameParser(uint8_t key) {
    switch (key) {
    case kAdtsAudio:
        return std::make_unique<AdtsParser>(kFileTypeADTS);
    case kMpegAudio:
        return std::make_unique<Mp3Parser>(kFileTypeMP3);
    case kAc3Audio:
        return std::make_unique<Ac3Parser>(kFileTypeAC3);
    default:
        return nullptr;
    }
}

} // namespace

// Passes the frame parser's reports on, with the data offset moved from elementary stream bytes
// to transport stream bytes, and counts the packets for seek estimates.
class TsParser::EsOutput final : public ParserOutput {
public:
    explicit EsOutput(TsParser& owner)
        : owner_(owner) {}
    ~EsOutput() override = default;

    // Valid only while feedElementaryStream() is inside the frame parser; null otherwise, because
    // the caller's output belongs to a single parse() call.
    ParserOutput* target = nullptr;
    uint64_t packets = 0;

    bool setProperty(uint32_t propertyId, const void* value, uint32_t sizeBytes) override {
        // The frame parser's offset counts elementary stream bytes, which mean nothing to someone
        // reading the transport stream. The start of the current PES packet is reported instead,
        // so that reading from there meets a complete PES header.
        if (propertyId == kStreamPropertyDataOffset) {
            owner_.audioStarted_ = true;
            owner_.dataOffset_ = owner_.pesStartOffset_;
            // Counting starts anew here, so that tables and packets from before the audio do not
            // raise the bytes per packet that seek() works with.
            owner_.transportBytes_ = 0;
            return target->setProperty(propertyId, &owner_.dataOffset_, sizeof owner_.dataOffset_);
        }
        return target->setProperty(propertyId, value, sizeBytes);
    }
    bool hasProperty(uint32_t propertyId) const override { return target->hasProperty(propertyId); }
    void addPacket(const uint8_t* data, uint32_t sizeBytes, uint32_t variableFrames) override {
        ++packets;
        target->addPacket(data, sizeBytes, variableFrames);
    }
    void addConstantSizePackets(const uint8_t* data, uint32_t packetCount, uint32_t bytesPerPacket) override {
        packets += packetCount;
        target->addConstantSizePackets(data, packetCount, bytesPerPacket);
    }
    void flushPackets() override { target->flushPackets(); }

private:
    TsParser& owner_;
};

// With 188-byte packets the bytes at 0, 188 and 376 are tested, so a match needs at least 377
// bytes. A wrong byte decides at once, even in shorter data.
SniffResult sniffMpegTs(const uint8_t* data, size_t size) {
    // Three sync bytes a packet apart.
    for (size_t at = 0; at <= 2 * TsParser::kPacketBytes; at += TsParser::kPacketBytes) {
        if (size <= at)
            return SniffResult::NeedMoreData;
        if (data[at] != kSync)
            return SniffResult::NoMatch;
    }
    return SniffResult::Match;
}

TsParser::TsParser(uint32_t) {}
TsParser::~TsParser() = default;

// Handles whole transport packets and leaves a partial one with the caller. After a loss of sync
// the search resumes at the same position, where the byte is already known not to be a sync byte,
// so the loop moves forward.
ParseStep TsParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    size_t pos = 0;
    while (true) {
        if (!synced_) {
            // Two sync bytes a packet apart mark a packet start.
            size_t found = pos;
            while (found + kPacketBytes < size &&
                   !(data[found] == kSync && data[found + kPacketBytes] == kSync))
                ++found;
            if (found + kPacketBytes >= size) {
                // Keep the last packet's worth: a sync byte there may be confirmed by what follows.
                if (size - pos > kPacketBytes)
                    pos = size - kPacketBytes;
                break;
            }
            pos = found;
            synced_ = true;
        }
        if (size - pos < kPacketBytes)
            break;
        if (data[pos] != kSync) {
            if (syncLosses_++ == 0)
                logf("TsParser: lost packet sync at offset %lld; looking for it again",
                     static_cast<long long>(streamOffset + static_cast<int64_t>(pos)));
            // Whether packets went missing with the sync is for the continuity counters to say.
            synced_ = false;
            continue;
        }
        const AudioStatus status = packet(data + pos, streamOffset + static_cast<int64_t>(pos), out);
        if (status != kAudioOK)
            return ParseStep::fail(status);
        pos += kPacketBytes;
    }
    ParseStep step;
    step.consumedBytes = pos;
    // In sync, one whole packet is enough to go on. Out of sync one more byte is needed, because
    // the sync byte of the following packet has to be seen as well.
    if (pos == 0)
        step.neededBytes = synced_ ? kPacketBytes : kPacketBytes + 1;
    return step;
}

AudioStatus TsParser::packet(const uint8_t* p, int64_t offset, ParserOutput& out) {
    if (audioStarted_)
        transportBytes_ += kPacketBytes;
    const bool damaged = (p[1] & 0x80) != 0;
    const bool unitStart = (p[1] & 0x40) != 0;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const uint8_t scrambling = p[3] >> 6;
    const uint8_t adaptation = (p[3] >> 4) & 3;
    const int continuity = p[3] & 0x0F;
    const bool isAudio = pid == audioPid_ && pid != kNoPid;
    if (damaged) {
        if (isAudio)
            breakElementaryStream();
        return kAudioOK;
    }
    size_t at = 4;
    bool discontinuityFlag = false;
    if (adaptation & 2) {
        const size_t length = p[4];
        if (length > 183) {
            if (isAudio)
                breakElementaryStream();
            return kAudioOK;
        }
        discontinuityFlag = length > 0 && (p[5] & 0x80) != 0;
        at = 5 + length;
    }
    const bool hasPayload = (adaptation & 1) != 0 && at < kPacketBytes;
    if (pid == kPatPid) {
        if (hasPayload)
            sectionPayload(pat_, p + at, kPacketBytes - at, unitStart, pid);
    } else if (pid == pmtPid_) {
        if (hasPayload)
            sectionPayload(pmt_, p + at, kPacketBytes - at, unitStart, pid);
    } else if (pid == metadataPid_ && pid != kNoPid) {
        if (hasPayload)
            metadataPayload(p + at, kPacketBytes - at, unitStart, out);
    } else if (isAudio && hasPayload) {
        if (lastContinuity_ >= 0 && !discontinuityFlag) {
            if (continuity == lastContinuity_)
                return kAudioOK; // a duplicate packet
            if (continuity != ((lastContinuity_ + 1) & 0x0F)) {
                if (continuityErrors_++ == 0)
                    logf("TsParser: packets of the audio stream are missing before offset %lld",
                         static_cast<long long>(offset));
                breakElementaryStream();
            }
        }
        lastContinuity_ = continuity;
        if (scrambling != 0) {
            breakElementaryStream();
            return kAudioOK;
        }
        if (const AudioStatus status = pesPayload(p + at, kPacketBytes - at, unitStart, offset, out);
            status != kAudioOK)
            return status;
    }
    return unsupportedStatus_;
}

// Gathers table sections, which may straddle packets or share one. Until a unit start has been
// seen the section is inactive and continuation payloads are ignored, because their beginning is
// unknown.
void TsParser::sectionPayload(Section& section, const uint8_t* payload, size_t size, bool unitStart,
                              uint16_t pid) {
    if (unitStart) {
        // The pointer tells how many bytes still belong to the previous section. With 5, payload
        // bytes 1 to 5 complete the old one and the new one starts at byte 6; with 0 it starts at
        // byte 1.
        const size_t pointer = payload[0];
        if (1 + pointer > size) {
            section.active = false;
            return;
        }
        if (section.active) {
            section.bytes.insert(section.bytes.end(), payload + 1, payload + 1 + pointer);
        }
        // Whatever the previous section lacks now is lost; a new one starts after the pointer.
        if (section.active && section.bytes.size() >= 3) {
            // The 12-bit length counts what follows the first three bytes: 0xB0 0x0D gives 13, so
            // the section has 16 bytes in all.
            const size_t total = 3 + (((section.bytes[1] & 0x0F) << 8) | section.bytes[2]);
            if (section.bytes.size() >= total)
                table(std::vector<uint8_t>(section.bytes.begin(), section.bytes.begin() + total), pid);
        }
        section.bytes.assign(payload + 1 + pointer, payload + size);
        section.active = true;
    } else if (section.active) {
        section.bytes.insert(section.bytes.end(), payload, payload + size);
    }
    // Complete sections, one after another; 0xFF bytes after the last are stuffing.
    while (section.active && section.bytes.size() >= 3) {
        if (section.bytes[0] == 0xFF) {
            section.active = false;
            section.bytes.clear();
            return;
        }
        const size_t total = 3 + (((section.bytes[1] & 0x0F) << 8) | section.bytes[2]);
        // The length field could claim up to 4,098 bytes. Refusing more than the limit keeps a
        // corrupt length from making the buffer grow; gathering restarts at the next unit start.
        if (total > kMaxSectionBytes) {
            section.active = false;
            section.bytes.clear();
            return;
        }
        // Incomplete: the bytes stay in the buffer and the next packet of this PID adds to them.
        if (section.bytes.size() < total)
            return;
        table(std::vector<uint8_t>(section.bytes.begin(), section.bytes.begin() + total), pid);
        section.bytes.erase(section.bytes.begin(),
                            section.bytes.begin() + static_cast<std::ptrdiff_t>(total));
    }
}

void TsParser::table(const std::vector<uint8_t>& s, uint16_t pid) {
    // table id, syntax flag and length, table id extension, version/current, section numbers,
    // ..., CRC.
    if (s.size() < 12 || (s[1] & 0x80) == 0 || (s[5] & 0x01) == 0 || crc32Mpeg(s.data(), s.size()) != 0)
        return;
    const size_t end = s.size() - 4;
    if (pid == kPatPid && s[0] == 0x00)
        programAssociation(s.data(), end);
    else if (pid == pmtPid_ && s[0] == 0x02)
        programMap(s.data(), end);
}

// Picks the first entry with a non-zero program number and ignores further programs. Entries take
// four bytes from byte 8 on, so a 16-byte section, whose end without CRC is 12, holds exactly one.
void TsParser::programAssociation(const uint8_t* s, size_t end) {
    for (size_t at = 8; at + 4 <= end; at += 4) {
        const uint16_t program = readBE16(s + at);
        const auto pid = static_cast<uint16_t>(readBE16(s + at + 2) & 0x1FFF);
        if (program == 0)
            continue; // the network information table
        // The table is repeated throughout the stream. An unchanged PID must not disturb a PMT
        // that is still being gathered, while a new one makes the gathered bytes worthless.
        if (pid != pmtPid_) {
            pmtPid_ = pid;
            pmt_ = Section();
        }
        return;
    }
}

void TsParser::programMap(const uint8_t* s, size_t end) {
    const size_t programInfo = readBE16(s + 10) & 0x0FFF;
    uint16_t chosenPid = kNoPid;
    AudioFormatKey chosenKey = kNoAudio;
    uint16_t metadataPid = kNoPid;
    for (size_t at = 12 + programInfo; at + 5 <= end;) {
        const uint8_t type = s[at];
        const auto pid = static_cast<uint16_t>(readBE16(s + at + 1) & 0x1FFF);
        const size_t infoLength = readBE16(s + at + 3) & 0x0FFF;
        if (at + 5 + infoLength > end)
            break;
        if (const AudioFormatKey key = formatOf(type, s + at + 5, infoLength);
            key != kNoAudio && chosenKey == kNoAudio) {
            chosenPid = pid;
            chosenKey = key;
        } else if (metadataPid == kNoPid && isId3Metadata(type, s + at + 5, infoLength)) {
            metadataPid = pid;
        }
        at += 5 + infoLength;
    }
    if (metadataPid != metadataPid_) {
        metadataPid_ = metadataPid;
        inMetadataPes_ = false;
        metadataPes_.clear();
    }
    if (chosenKey == kNoAudio) {
        if (audioPid_ == kNoPid && unsupportedStatus_ == kAudioOK) {
            logf("TsParser: the program carries no audio stream of a supported type");
            unsupportedStatus_ = kStreamErrorUnsupportedDataFormat;
        }
        return;
    }
    if (chosenPid == audioPid_ && chosenKey == audioFormatKey_)
        return;
    // A new audio stream: start over with a frame parser for its format.
    breakElementaryStream();
    esParser_.reset();
    audioPid_ = chosenPid;
    audioFormatKey_ = chosenKey;
    lastContinuity_ = -1;
}

AudioStatus TsParser::pesPayload(const uint8_t* payload, size_t size, bool unitStart, int64_t offset,
                                 ParserOutput& out) {
    if (unitStart) {
        inPes_ = true;
        pesHeader_.clear();
        pesHeaderDone_ = false;
        pesPayloadLeft_ = -1;
        pesStartOffset_ = offset;
    }
    if (!inPes_)
        return kAudioOK; // the rest of a PES packet whose start was lost
    if (!pesHeaderDone_) {
        // The fixed part (start code, stream id, length, flags, header length), then the rest of
        // the header; both may straddle transport packets.
        size_t wanted = pesHeader_.size() < 9 ? 9 : 9 + size_t{pesHeader_[8]};
        while (size > 0 && pesHeader_.size() < wanted) {
            const size_t take = std::min(size, wanted - pesHeader_.size());
            pesHeader_.insert(pesHeader_.end(), payload, payload + take);
            payload += take;
            size -= take;
            if (pesHeader_.size() == 9) {
                if (pesHeader_[0] != 0 || pesHeader_[1] != 0 || pesHeader_[2] != 1 ||
                    (pesHeader_[6] & 0xC0) != 0x80) {
                    inPes_ = false; // not a PES header with the optional fields audio streams have
                    return kAudioOK;
                }
                wanted = 9 + size_t{pesHeader_[8]};
            }
        }
        if (pesHeader_.size() < wanted || wanted > kMaxPesHeaderBytes)
            return kAudioOK;
        pesHeaderDone_ = true;
        audioPts_ = pesPts(pesHeader_.data(), pesHeader_.size());
        // Titles due with this packet's audio come before it.
        reportDueTitles(out);
        const int64_t declared = readBE16(pesHeader_.data() + 4);
        if (declared > 0) {
            pesPayloadLeft_ = declared - static_cast<int64_t>(wanted - 6);
            if (pesPayloadLeft_ < 0) {
                inPes_ = false;
                return kAudioOK;
            }
        }
    }
    if (pesPayloadLeft_ >= 0) {
        size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), pesPayloadLeft_));
        pesPayloadLeft_ -= static_cast<int64_t>(size);
    }
    if (size == 0)
        return kAudioOK;
    return feedElementaryStream(payload, size, out);
}

// Buffers elementary stream bytes and runs the frame parser until it stops making progress. esPos_
// marks the first unused byte of the buffer and esOffset_ its position in the elementary stream,
// so the two must move together.
AudioStatus TsParser::feedElementaryStream(const uint8_t* data, size_t size, ParserOutput& out) {
    if (!esParser_) {
        esParser_ = makeFrameParser(audioFormatKey_);
        if (!esParser_)
            return kAudioOK;
        // Kept when the frame parser is replaced, so the packet count that seek() divides by
        // carries on.
        if (!esOutput_)
            esOutput_ = std::make_unique<EsOutput>(*this);
    }
    // A skip that outran the buffer has left it empty, so what remains of it applies to the start
    // of the new bytes.
    if (esSkip_ > 0) {
        const size_t skipped = static_cast<size_t>(std::min<uint64_t>(esSkip_, size));
        data += skipped;
        size -= skipped;
        esSkip_ -= skipped;
        esOffset_ += static_cast<int64_t>(skipped);
    }
    esBuffer_.insert(esBuffer_.end(), data, data + size);
    // Too little for the parser to get further, so it is not called again on the same bytes.
    if (esBuffer_.size() - esPos_ < esNeeded_)
        return kAudioOK;
    esOutput_->target = &out;
    AudioStatus status = kAudioOK;
    while (esPos_ < esBuffer_.size()) {
        const size_t available = esBuffer_.size() - esPos_;
        const ParseStep step = esParser_->parse(esBuffer_.data() + esPos_, available, esOffset_, *esOutput_);
        if (step.status != kAudioOK) {
            status = step.status;
            break;
        }
        const size_t consumed = std::min(step.consumedBytes, available);
        esPos_ += consumed;
        esOffset_ += static_cast<int64_t>(consumed);
        // For a 1,000-byte tag with 300 bytes in the buffer, 300 are skipped now and 700 are left
        // in esSkip_ for later payloads.
        if (step.skipBytes > 0) {
            const size_t skipped =
                static_cast<size_t>(std::min<uint64_t>(step.skipBytes, esBuffer_.size() - esPos_));
            esPos_ += skipped;
            esOffset_ += static_cast<int64_t>(skipped);
            esSkip_ = step.skipBytes - skipped;
        }
        if (consumed == 0 && step.skipBytes == 0) {
            // No progress was made. Asking for at least one byte more than there is prevents
            // another call with unchanged data, even when the parser names no amount.
            esNeeded_ = std::max(step.neededBytes, available + 1);
            if (esNeeded_ > kMaxEsBufferBytes)
                status = kStreamErrorInvalidFile;
            break;
        }
        esNeeded_ = 0;
    }
    // Every way out of the loop passes here, errors included, so the pointer does not outlive the
    // call.
    esOutput_->target = nullptr;
    if (esPos_ == esBuffer_.size()) {
        esBuffer_.clear();
        esPos_ = 0;
    } else if (esPos_ > esBuffer_.size() / 2) {
        esBuffer_.erase(esBuffer_.begin(), esBuffer_.begin() + static_cast<std::ptrdiff_t>(esPos_));
        esPos_ = 0;
    }
    return status;
}

void TsParser::metadataPayload(const uint8_t* payload, size_t size, bool unitStart, ParserOutput& out) {
    if (unitStart) {
        // A packet whose length was not declared ends where the next one starts.
        if (inMetadataPes_)
            metadataTagComplete(out);
        inMetadataPes_ = true;
        metadataPes_.clear();
    }
    if (!inMetadataPes_)
        return;
    if (metadataPes_.size() + size > kMaxMetadataTagBytes + kMaxPesHeaderBytes) {
        inMetadataPes_ = false;
        metadataPes_.clear();
        return;
    }
    metadataPes_.insert(metadataPes_.end(), payload, payload + size);
    if (metadataPes_.size() >= 6) {
        const size_t declared = readBE16(metadataPes_.data() + 4);
        if (declared > 0 && metadataPes_.size() >= 6 + declared) {
            metadataPes_.resize(6 + declared);
            metadataTagComplete(out);
        }
    }
}

void TsParser::metadataTagComplete(ParserOutput& out) {
    inMetadataPes_ = false;
    const std::vector<uint8_t> pes = std::move(metadataPes_);
    metadataPes_.clear();
    if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || 9 + size_t{pes[8]} > pes.size())
        return;
    const size_t headerBytes = 9 + size_t{pes[8]};
    auto title = titleFromId3Tag(pes.data() + headerBytes, pes.size() - headerBytes);
    if (!title)
        return;
    const auto pts = (pes[6] & 0xC0) == 0x80 ? pesPts(pes.data(), headerBytes) : std::nullopt;
    if (pendingTitles_.size() >= kMaxPendingTitles)
        pendingTitles_.erase(pendingTitles_.begin());
    pendingTitles_.push_back({pts, std::move(*title)});
    reportDueTitles(out);
}

void TsParser::reportDueTitles(ParserOutput& out) {
    while (!pendingTitles_.empty()) {
        const PendingTitle& front = pendingTitles_.front();
        // Due when it has no time, the audio has none, or the audio has reached it.
        if (front.pts && audioPts_ && !ptsNotBefore(*audioPts_, *front.pts))
            return;
        std::string text = front.title;
        text.push_back('\0');
        out.setProperty(kStreamPropertyStreamTitle, text.data(), static_cast<uint32_t>(text.size()));
        pendingTitles_.erase(pendingTitles_.begin());
    }
}

// Drops partial PES and frame data after a gap. The frame parser itself stays, so the format it
// has reported remains valid and it only searches for the next frame. Payloads are then ignored
// until a PES packet starts.
void TsParser::breakElementaryStream() {
    inPes_ = false;
    pesHeader_.clear();
    pesHeaderDone_ = false;
    esBuffer_.clear();
    esPos_ = 0;
    esSkip_ = 0;
    esNeeded_ = 0;
    if (esParser_)
        esParser_->discontinuity();
}

// Estimates from the average so far: 2,000,000 transport bytes for 5,000 audio packets make 400
// each, so packet 100 lies near byte 40,000. That is 212 whole transport packets of 188 bytes,
// giving 39,856.
AudioStatus TsParser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (!audioStarted_ || !esOutput_ || esOutput_->packets == 0)
        return kStreamErrorDataUnavailable;
    if (packetOffset < 0 || packetOffset > (int64_t{1} << 40))
        return kStreamErrorInvalidPacketOffset;
    const double bytesPerPacket =
        static_cast<double>(transportBytes_) / static_cast<double>(esOutput_->packets);
    // Whole transport packets, so that the bytes fed next start at (or near) a packet boundary.
    const auto packets =
        static_cast<int64_t>(static_cast<double>(packetOffset) * bytesPerPacket / kPacketBytes);
    outDataByteOffset = packets * static_cast<int64_t>(kPacketBytes);
    outIsEstimated = true;
    // What is buffered belongs to the old position and must not be joined to the bytes that come
    // next. The totals stay, so later estimates can still use them.
    discontinuity();
    return kAudioOK;
}

void TsParser::discontinuity() {
    synced_ = false;
    lastContinuity_ = -1;
    pat_ = Section();
    pmt_ = Section();
    inMetadataPes_ = false;
    metadataPes_.clear();
    pendingTitles_.clear();
    audioPts_.reset();
    breakElementaryStream();
}

} // namespace ondabar::audio
