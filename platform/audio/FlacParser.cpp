/*
 * Splits a native FLAC stream into packets of one whole frame each. Metadata comes first and
 * yields the format, the cookie and the seek table; the format is reported once the last block has
 * been read. From then on parse() switches between reading a frame header, scanning for that
 * frame's end and, after damage or a jump, searching for the next header. FLAC frames do not state
 * their length, so the end is found by a running CRC-16 and confirmed by the header that follows.
 * Scan progress lives in members, so an unfinished frame must be presented again from its first
 * byte.
 */
#include "platform/audio/FlacParser.h"

#include "platform/Log.h"
#include "platform/audio/ParserBytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ondabar::audio {
namespace {

// The longest header: 4 fixed bytes, 7 for the number, 2 for the block size, 2 for the rate and 1
// for the CRC-8.
constexpr uint32_t kMaxHeaderBytes = 16;
// A frame longer than this without an end is taken to be corrupt.
constexpr size_t kMaxFrameScanBytes = 1u << 20;
// Indexed by the header's rate code. Code 0 defers to STREAMINFO; codes 12 to 14 store the rate
// after the frame number and so have no entry.
constexpr uint32_t kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                 22050, 24000, 32000,  44100,  48000, 96000};
// Indexed by the header's sample size code. Code 0 defers to STREAMINFO, and code 3 is rejected
// before the table is used.
constexpr uint32_t kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};

// Builds the table for polynomial 0x07, highest bit first. Bits shifted above the low byte no
// longer affect the test and are dropped by the final cast.
constexpr std::array<uint8_t, 256> makeCrc8() {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}
// The same construction for the 16-bit polynomial 0x8005, with the index placed in the high byte.
constexpr std::array<uint16_t, 256> makeCrc16() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}
constexpr auto kCrc8 = makeCrc8();
constexpr auto kCrc16 = makeCrc16();

} // namespace

SniffResult sniffFlac(const uint8_t* data, size_t size) {
    if (size < 4)
        return SniffResult::NeedMoreData;
    return std::memcmp(data, "fLaC", 4) == 0 ? SniffResult::Match : SniffResult::NoMatch;
}

// Tests the cheap fields first and the CRC-8 last, because the search calls this at every byte
// offset. `header` is written only on success, so a failed attempt leaves the caller's copy as it
// was.
bool readFlacFrameHeader(const uint8_t* p, size_t size, uint32_t streamRate, uint32_t streamBits,
                         FlacFrameHeader& header, bool& needMore) {
    needMore = false;
    if (size < 2) {
        // A lone 0xFF may be the first half of a sync code; another value settles the matter
        // without more data.
        needMore = size == 0 || p[0] == 0xFF;
        return false;
    }
    // The mask leaves out the lowest bit, which tells fixed from variable blocking, so both 0xF8
    // and 0xF9 pass.
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return false;
    if (size < 4) {
        needMore = true;
        return false;
    }
    const uint32_t blockCode = p[2] >> 4;
    const uint32_t rateCode = p[2] & 0x0F;
    const uint32_t channelCode = p[3] >> 4;
    const uint32_t bitsCode = (p[3] >> 1) & 7;
    if (blockCode == 0 || rateCode == 15 || channelCode > 10 || bitsCode == 3 || (p[3] & 1))
        return false;
    // A header that contradicts STREAMINFO is more likely a chance match in compressed data. Codes
    // 12 to 14 are not compared.
    if (rateCode != 0 && rateCode < 12 && streamRate && kRates[rateCode] != streamRate)
        return false;
    if (bitsCode != 0 && streamBits && kBits[bitsCode] != streamBits)
        return false;
    // The frame or sample number, UTF-8 style: 1 to 7 bytes.
    size_t pos = 4;
    if (size <= pos) {
        needMore = true;
        return false;
    }
    // The count of leading one bits gives the length: 0xC4 starts a two-byte number, so one byte
    // follows it.
    const uint8_t lead = p[pos];
    int extra = 0;
    if (lead < 0x80)
        extra = 0;
    else if ((lead & 0xE0) == 0xC0)
        extra = 1;
    else if ((lead & 0xF0) == 0xE0)
        extra = 2;
    else if ((lead & 0xF8) == 0xF0)
        extra = 3;
    else if ((lead & 0xFC) == 0xF8)
        extra = 4;
    else if ((lead & 0xFE) == 0xFC)
        extra = 5;
    else if (lead == 0xFE)
        extra = 6;
    else
        return false;
    pos += 1 + static_cast<size_t>(extra);
    // Block codes 6 and 7 and rate codes 12 to 14 put their values between the number and the CRC.
    // The total has to be known before any of those bytes are read.
    const size_t blockBytes = blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    const size_t rateBytes = rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
    const size_t total = pos + blockBytes + rateBytes + 1;
    if (size < total) {
        needMore = true;
        return false;
    }
    static constexpr uint8_t kLeadMask[7] = {0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};
    // The lead byte gives the top bits and each following byte six more: 0xC4 0x80 gives 4, then 4
    // * 64 + 0 = 256.
    uint64_t number = lead & kLeadMask[extra];
    for (int i = 0; i < extra; ++i) {
        if ((p[5 + i] & 0xC0) != 0x80)
            return false;
        number = (number << 6) | (p[5 + i] & 0x3F);
    }
    // Codes 2 to 5 double from 576 and codes 8 to 15 double from 256, so code 12 gives 256 << 4 =
    // 4096. Codes 6 and 7 store the size minus one.
    uint32_t blockFrames = 0;
    if (blockCode == 1)
        blockFrames = 192;
    else if (blockCode <= 5)
        blockFrames = 576u << (blockCode - 2);
    else if (blockCode == 6)
        blockFrames = p[pos] + 1u;
    else if (blockCode == 7)
        blockFrames = readBE16(p + pos) + 1u;
    else
        blockFrames = 256u << (blockCode - 8);
    // Covers everything before the CRC byte itself, which is the last byte of the header.
    uint8_t crc = 0;
    for (size_t i = 0; i + 1 < total; ++i)
        crc = kCrc8[crc ^ p[i]];
    if (crc != p[total - 1])
        return false;
    header.headerBytes = static_cast<uint32_t>(total);
    header.blockFrames = blockFrames;
    header.number = number;
    header.isVariableBlocking = (p[1] & 1) != 0;
    return true;
}

FlacParser::FlacParser(uint32_t) {}

ParseStep FlacParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    switch (state_) {
    case State::Signature:
        if (size < 4)
            return ParseStep::need(4);
        if (std::memcmp(data, "fLaC", 4) != 0)
            return ParseStep::fail(kStreamErrorInvalidFile, "no fLaC signature");
        state_ = State::Metadata;
        return ParseStep::consumed(4);
    case State::Metadata:
        return parseMetadata(data, size, streamOffset, out);
    case State::FrameStart:
    case State::Frame:
        return parseFrame(data, size, out);
    case State::Resync:
        return resync(data, size, out);
    case State::Done:
        return ParseStep::consumed(size); // after the last frame: tags or padding
    }
    return step;
}

// Handles one block per call. STREAMINFO and SEEKTABLE must be buffered whole before they are
// read; other blocks are passed over without waiting for their bodies.
ParseStep FlacParser::parseMetadata(const uint8_t* data, size_t size, int64_t streamOffset,
                                    ParserOutput& out) {
    ParseStep step;
    if (size < 4)
        return ParseStep::need(4);
    const bool isLast = (data[0] & 0x80) != 0;
    const uint32_t type = data[0] & 0x7F;
    const uint32_t length = readBE24(data + 1);
    if (type == 127)
        return ParseStep::fail(kStreamErrorInvalidFile, "a metadata block of the invalid type 127", data);
    const bool wanted = type == 0 || type == 3;
    if (wanted && size < 4 + size_t{length})
        return ParseStep::need(4 + size_t{length});
    const uint8_t* body = data + 4;
    if (type == 0) {
        if (length < 34)
            return ParseStep::fail(kStreamErrorInvalidFile, "a STREAMINFO block too small", data + 1);
        streamInfo_.assign(body, body + 34);
        minBlock_ = readBE16(body);
        maxBlock_ = readBE16(body + 2);
        maxFrameBytes_ = readBE24(body + 7);
        // The fields are packed across byte borders. Bytes 0A C4 42 F0 give 0x0AC442 >> 4 = 44100
        // Hz, then 1 + 1 = 2 channels and 15 + 1 = 16 bits. The total sample count takes the low
        // four bits of byte 13 and the next four bytes.
        sampleRate_ = readBE24(body + 10) >> 4;
        channels_ = ((body[12] >> 1) & 7) + 1;
        bitsPerSample_ = (((body[12] & 1) << 4) | (body[13] >> 4)) + 1;
        totalSamples_ = (uint64_t{body[13] & 0x0Fu} << 32) | readBE32(body + 14);
        if (sampleRate_ == 0)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "STREAMINFO gives no sample rate",
                                   body + 10);
        if (maxBlock_ < 16 || minBlock_ > maxBlock_)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "STREAMINFO gives unusable block sizes",
                                   body);
    } else if (type == 3) {
        seekTable_.clear();
        for (uint32_t i = 0; i + 18 <= length; i += 18) {
            const uint64_t sample = readBE64(body + i);
            if (sample == ~uint64_t{0})
                continue; // placeholder
            seekTable_.push_back({sample, readBE64(body + i + 8)});
        }
    }
    if (wanted) {
        step.consumedBytes = 4 + size_t{length};
    } else {
        // What is buffered is consumed and the rest skipped: with 4096 bytes at hand and a
        // 1,000,000-byte body, 995,908 remain to skip.
        step.consumedBytes = std::min<size_t>(size, 4 + size_t{length});
        step.skipBytes = 4 + uint64_t{length} - step.consumedBytes;
    }
    if (isLast) {
        if (streamInfo_.empty())
            return ParseStep::fail(kStreamErrorInvalidFile, "the metadata ends without a STREAMINFO block",
                                   data);
        // Frames start right after this block, even if part of its body is still to be skipped.
        reportFormat(out, streamOffset + 4 + length);
        state_ = State::FrameStart;
    }
    return step;
}

// Runs once per parser; the cookie goes out before the format, and the ready signal comes last,
// after the properties it depends on.
void FlacParser::reportFormat(ParserOutput& out, int64_t dataOffset) {
    if (formatReported_)
        return;
    formatReported_ = true;
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate_;
    f.mFormatID = kFormatFLAC;
    f.mFormatFlags = bitsPerSample_ == 16   ? 1
                     : bitsPerSample_ == 20 ? 2
                     : bitsPerSample_ == 24 ? 3
                     : bitsPerSample_ == 32 ? 4
                                            : 0;
    // Zero marks a variable packet duration, in which case parseFrame() passes each frame's own
    // length with the packet.
    f.mFramesPerPacket = minBlock_ == maxBlock_ ? maxBlock_ : 0;
    f.mChannelsPerFrame = channels_;
    out.setMagicCookie(streamInfo_);
    out.setDataFormat(f);
    // Without a maximum in STREAMINFO the uncompressed size stands in: 4096 frames of 16-bit
    // stereo give 16384 + 16 + 2 = 16402 bytes.
    const uint32_t bound = maxFrameBytes_
                               ? maxFrameBytes_
                               : maxBlock_ * channels_ * ((bitsPerSample_ + 7) / 8) + kMaxHeaderBytes + 2;
    out.setMaximumPacketSize(bound);
    out.setPacketSizeUpperBound(bound);
    if (totalSamples_ > 0) {
        StreamPacketTableInfo info;
        info.validFrames = static_cast<int64_t>(totalSamples_);
        out.setPacketTableInfo(info);
        // Rounds up for a short last frame: 10000 samples in blocks of 4096 make 3 packets.
        if (f.mFramesPerPacket)
            out.setAudioDataPacketCount((totalSamples_ + f.mFramesPerPacket - 1) / f.mFramesPerPacket);
    }
    out.setDataOffset(dataOffset);
    out.setReadyToProducePackets();
}

// Looks for the next header that passes its checks. Bytes before a possible header cut off by the
// end of the buffer are consumed, so it sits at the front when more data arrives.
ParseStep FlacParser::resync(const uint8_t* data, size_t size, ParserOutput& out) {
    ParseStep step;
    for (size_t i = 0; i < size; ++i) {
        FlacFrameHeader header;
        bool needMore = false;
        if (readFlacFrameHeader(data + i, size - i, sampleRate_, bitsPerSample_, header, needMore)) {
            state_ = State::FrameStart;
            // With nothing in front of the header to consume, the frame is parsed in the same
            // call.
            if (i == 0)
                return parseFrame(data, size, out);
            step.consumedBytes = i;
            return step;
        }
        if (needMore) {
            step.consumedBytes = i;
            if (i == 0)
                step.neededBytes = size + 1;
            return step;
        }
    }
    return ParseStep::consumed(size);
}

ParseStep FlacParser::parseFrame(const uint8_t* data, size_t size, ParserOutput& out) {
    ParseStep step;
    if (state_ == State::FrameStart) {
        bool needMore = false;
        if (!readFlacFrameHeader(data, size, sampleRate_, bitsPerSample_, frame_, needMore)) {
            if (needMore)
                return ParseStep::need(size + 1);
            state_ = State::Resync; // not a frame here: find the next one
            return ParseStep::consumed(1);
        }
        state_ = State::Frame;
        scanPos_ = 0;
        scanCrc_ = 0;
    }
    // Fixed blocking numbers frames and variable blocking numbers samples: frame 10 with blocks of
    // 4096 starts at sample 40960.
    const uint64_t firstSample = frame_.isVariableBlocking ? frame_.number : frame_.number * maxBlock_;
    const bool isLastFrame = totalSamples_ > 0 && firstSample + frame_.blockFrames >= totalSamples_;
    const size_t minBytes = frame_.headerBytes + 2;
    // Running the CRC over a frame including its stored CRC-16 leaves zero, so a zero marks a
    // possible end. It can also occur by chance inside the frame, hence the check of what follows.
    while (scanPos_ < size) {
        scanCrc_ = static_cast<uint16_t>((scanCrc_ << 8) ^ kCrc16[(scanCrc_ >> 8) ^ data[scanPos_]]);
        ++scanPos_;
        if (scanCrc_ != 0 || scanPos_ <= minBytes)
            continue;
        // The CRC checks up to here: the frame ends here if a frame header (or the end) follows.
        bool endsHere = isLastFrame;
        if (!endsHere) {
            FlacFrameHeader next;
            bool needMore = false;
            endsHere = readFlacFrameHeader(data + scanPos_, size - scanPos_, sampleRate_, bitsPerSample_,
                                           next, needMore);
            if (!endsHere && needMore) {
                // Undo this byte so it is checked again with more data.
                --scanPos_;
                // A CRC step is not undone in place, so the value is rebuilt from the frame's
                // first byte up to the earlier position.
                scanCrc_ = 0;
                for (size_t i = 0; i < scanPos_; ++i)
                    scanCrc_ = static_cast<uint16_t>((scanCrc_ << 8) ^ kCrc16[(scanCrc_ >> 8) ^ data[i]]);
                return ParseStep::need(size + 1);
            }
        }
        if (endsHere) {
            const auto bytes = static_cast<uint32_t>(scanPos_);
            // A duration of 0 leaves it to the frames per packet already given in the format.
            out.addPacket(data, bytes, minBlock_ == maxBlock_ ? 0 : frame_.blockFrames);
            bytesDelivered_ += bytes;
            ++framesDelivered_;
            step.consumedBytes = bytes;
            state_ = isLastFrame ? State::Done : State::FrameStart;
            return step;
        }
    }
    // Gives up after 1 MiB or twice the stated largest frame, whichever is more. One byte is
    // dropped so the search does not settle on the same header again.
    if (scanPos_ > std::max<size_t>(kMaxFrameScanBytes, size_t{maxFrameBytes_} * 2)) {
        logf("FlacParser: no frame end within %llu bytes; searching for the next frame",
             static_cast<unsigned long long>(scanPos_));
        state_ = State::Resync;
        return ParseStep::consumed(1);
    }
    return ParseStep::need(size + 1);
}

// Turns the packet number into a sample position using the largest block size, then takes the last
// seek point at or before it. Byte offsets count from the first frame.
AudioStatus FlacParser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (!formatReported_)
        return kStreamErrorDataUnavailable;
    const uint64_t block = maxBlock_;
    const uint64_t target = static_cast<uint64_t>(packetOffset) * block;
    if (totalSamples_ > 0 && target >= totalSamples_)
        return kStreamErrorInvalidPacketOffset;
    const SeekPoint* best = nullptr;
    for (const auto& point : seekTable_) {
        if (point.sample <= target && (!best || point.sample > best->sample))
            best = &point;
    }
    if (best) {
        outDataByteOffset = static_cast<int64_t>(best->offsetBytes);
        outIsEstimated = best->sample != target;
    } else {
        // The average comes from the frames delivered so far; before the first one, from half the
        // stated maximum or, failing that, from block size times channels.
        const double average = framesDelivered_ ? static_cast<double>(bytesDelivered_) / framesDelivered_
                                                : (maxFrameBytes_ ? maxFrameBytes_ / 2.0 : block * channels_);
        outDataByteOffset = static_cast<int64_t>(average * static_cast<double>(packetOffset));
        outIsEstimated = true;
    }
    state_ = outIsEstimated ? State::Resync : State::FrameStart;
    return kAudioOK;
}

// Signature and metadata states are left alone, since frames cannot be read without STREAMINFO.
void FlacParser::discontinuity() {
    if (state_ == State::FrameStart || state_ == State::Frame || state_ == State::Done)
        state_ = State::Resync;
}

} // namespace ondabar::audio
