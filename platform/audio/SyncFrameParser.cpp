/*
 * Splits a byte stream into frames with a two-state loop. Unlocked, it steps over tags and tries
 * byte after byte until confirm() finds a chain of matching headers. Locked, it emits frame after
 * frame, checking each header against the one it locked on, and falls back to searching when one
 * does not fit. The first lock also reports the format, before any packet goes out. Derived
 * parsers supply the header decoding, and seek() and discontinuity() only force a new search.
 */
#include "platform/audio/SyncFrameParser.h"

#include "platform/audio/ParserBytes.h"

namespace ondabar::audio {
namespace {

constexpr size_t kTagProbeBytes = 10;
constexpr size_t kApeTagHeaderBytes = 32;
constexpr size_t kId3v1TagBytes = 128;

// frameBytes and bitRate are left out on purpose: they may change from frame to frame in a
// variable-rate stream.
bool sameStream(const SyncFrameHeader& a, const SyncFrameHeader& b) {
    return a.streamKey == b.streamKey && a.formatId == b.formatId && a.sampleRate == b.sampleRate &&
           a.channels == b.channels;
}

} // namespace

// Follows the frame sizes from header to header; only the headers need to be present, not the
// whole last frame. With 4-byte headers, 417-byte frames and two confirmations, the last header
// lies at 834, so 838 bytes decide.
SniffResult SyncFrameParser::confirm(const uint8_t* data, size_t size, int confirmations) const {
    const size_t headerSize = headerBytes();
    if (size < headerSize)
        return SniffResult::NeedMoreData;
    SyncFrameHeader header;
    if (!decodeHeader(data, header))
        return SniffResult::NoMatch;
    const SyncFrameHeader firstHeader = header;
    size_t at = 0;
    for (int i = 0; i < confirmations; ++i) {
        at += header.frameBytes;
        if (size < at + headerSize)
            return SniffResult::NeedMoreData;
        SyncFrameHeader next;
        // Compared with the first header and not the previous one, so the whole chain must agree
        // with its start.
        if (!decodeHeader(data + at, next) || !sameStream(firstHeader, next))
            return SniffResult::NoMatch;
        header = next;
    }
    return SniffResult::Match;
}

ParseStep SyncFrameParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    size_t pos = 0;
    const size_t headerSize = headerBytes();
    while (true) {
        const uint8_t* p = data + pos;
        const size_t available = size - pos;
        const int64_t offset = streamOffset + static_cast<int64_t>(pos);
        if (locked_) {
            SyncFrameHeader header;
            if (available < headerSize)
                break;
            if (!decodeHeader(p, header) || !sameStream(reference_, header)) {
                // The position is not advanced: the same byte is looked at again below, where it
                // may turn out to be the start of a tag.
                locked_ = false; // junk or a tag: find the next frame
                continue;
            }
            if (available < header.frameBytes)
                break;
            out.addPacket(p, header.frameBytes);
            ++packetsEmitted_;
            bytesEmitted_ += header.frameBytes;
            pos += header.frameBytes;
            continue;
        }

        // Not locked: skip tags, then look for a confirmed frame at this byte.
        if (available < std::max(kTagProbeBytes, headerSize))
            break;
        if (const uint64_t tagBytes = id3v2TagSize(p)) {
            // A tag that claims more than there is only makes the rest of the stream skipped.
            step.consumedBytes = pos;
            step.skipBytes = tagBytes;
            // Audio is expected right behind the tag, so a frame found exactly there needs just
            // one confirming header.
            expectedFrameOffset_ = offset + static_cast<int64_t>(tagBytes);
            return step;
        }
        // Three letters are weak evidence, so they count as a tag only once audio has been found.
        if (std::memcmp(p, "TAG", 3) == 0 && headerReported_) {
            step.consumedBytes = pos;
            step.skipBytes = kId3v1TagBytes;
            return step;
        }
        if (std::memcmp(p, "APETAGEX", 8) == 0) {
            if (available < kApeTagHeaderBytes)
                break;
            // The size counts the items and the footer; a header (flag bit 29) comes before them.
            const uint32_t tagBytes = readLE32(p + 12);
            const bool isHeader = (readLE32(p + 20) & (1u << 29)) != 0;
            step.consumedBytes = pos;
            step.skipBytes = isHeader ? kApeTagHeaderBytes + uint64_t{tagBytes} : kApeTagHeaderBytes;
            return step;
        }
        // The offset is absolute, so the first byte of the stream matches the initial value 0 and
        // needs one confirmation.
        const int confirmations = offset == expectedFrameOffset_ ? 1 : 2;
        const SniffResult found = confirm(p, available, confirmations);
        if (found == SniffResult::NeedMoreData)
            break;
        if (found == SniffResult::NoMatch) {
            ++pos;
            continue;
        }
        SyncFrameHeader header;
        decodeHeader(p, header);
        if (!headerReported_) {
            // readInfoFrame() is promised the whole frame, so the format report waits for it.
            if (available < header.frameBytes)
                break;
            if (readInfoFrame(p, header)) {
                // The information frame is no audio; the audio starts after it.
                pos += header.frameBytes;
                expectedFrameOffset_ = offset + header.frameBytes;
                continue;
            }
            // The format is reported once, from this frame. Later locks after junk or a seek skip
            // this block and only replace reference_.
            first_ = header;
            dataOffset_ = offset;
            reportFormat(header, out);
            out.setDataOffset(offset);
            out.setReadyToProducePackets();
            headerReported_ = true;
        }
        reference_ = header;
        locked_ = true;
    }
    // Bytes from pos on stay with the caller and must be offered again, since they may hold a
    // partial frame or an undecided header.
    step.consumedBytes = pos;
    if (pos == 0)
        step.neededBytes = 0; // any more bytes may decide
    return step;
}

// After 100 packets of 41,800 bytes in total the average is 418, so packet 1,000 is placed at byte
// 418,000. The result counts from the start of the audio, not of the stream.
int64_t SyncFrameParser::estimateOffset(int64_t packetOffset) const {
    // The average frame so far, or the first frame's size before any.
    const double averageBytes = packetsEmitted_ > 0 ? static_cast<double>(bytesEmitted_) / packetsEmitted_
                                                    : static_cast<double>(first_.frameBytes);
    return static_cast<int64_t>(static_cast<double>(packetOffset) * averageBytes);
}

AudioStatus SyncFrameParser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (!headerReported_)
        return kStreamErrorDataUnavailable;
    if (packetOffset < 0 || packetOffset > (int64_t{1} << 40))
        return kStreamErrorInvalidPacketOffset;
    outDataByteOffset = estimateOffset(packetOffset);
    outIsEstimated = true;
    // The bytes that follow start somewhere near a frame: find one again.
    locked_ = false;
    // No offset from 0 up equals -1, so the next frame needs two confirmations. The packet and
    // byte counts are kept, and later estimates still average over everything emitted.
    expectedFrameOffset_ = -1;
    return kAudioOK;
}

void SyncFrameParser::discontinuity() {
    locked_ = false;
    expectedFrameOffset_ = -1;
}

} // namespace ondabar::audio
