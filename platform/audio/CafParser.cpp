#include "platform/audio/CafParser.h"

#include "platform/audio/AudioFileStream.h"
#include "platform/audio/ParserBytes.h"

#include <limits>

namespace ondabar::audio {
namespace {

constexpr uint32_t kCafFlagIsFloat = 1;
constexpr uint32_t kCafFlagIsLittleEndian = 2;
constexpr uint32_t kMaxCookieBytes = 64u * 1024;
// Enough for hours of AAC; a larger table is refused rather than held.
constexpr uint32_t kMaxPacketTableBytes = 4u << 20;
// No compressed packet of the formats we play comes near this.
constexpr uint32_t kMaxCompressedPacketBytes = 1u << 20;

// Reads one variable-length integer (7 bits per byte, high bit = more); false at the end of the
// bytes or for a value beyond 32 bits.
bool readVarint(const uint8_t*& p, const uint8_t* end, uint32_t& value) {
    // Five groups of 7 bits give 35 bits, so the sum is built in 64 bits and checked before
    // narrowing. Bytes 0x82 0x2C give 2 * 128 + 44 = 300; 0x90 0x80 0x80 0x80 0x00 gives 2^32 and
    // is refused.
    uint64_t result = 0;
    for (int i = 0; i < 5; ++i) {
        if (p == end)
            return false;
        const uint8_t byte = *p++;
        result = (result << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) {
            if (result > std::numeric_limits<uint32_t>::max())
                return false;
            value = static_cast<uint32_t>(result);
            return true;
        }
    }
    // The fifth byte still had its high bit set, so the number is longer than a 32-bit value can
    // need.
    return false;
}

} // namespace

CafParser::CafParser(uint32_t) {}

// Needs the tag and a version of 1. The two bytes after the version are not examined, though
// parse() consumes them as part of the 8-byte header.
SniffResult CafParser::sniff(const uint8_t* data, size_t size) {
    if (size < 8)
        return SniffResult::NeedMoreData;
    return hasTag(data, "caff") && readBE16(data + 4) == 1 ? SniffResult::Match : SniffResult::NoMatch;
}

// Handles one state per call. A step that asks for more bytes leaves the state unchanged, so the
// same piece is tried again from its start when more data is there.
ParseStep CafParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    switch (state_) {
    case State::FileHeader:
        if (size < 8)
            return ParseStep::need(8);
        if (sniff(data, size) != SniffResult::Match)
            return ParseStep::fail(kStreamErrorInvalidFile, "no CAF file header");
        state_ = State::ChunkHeader;
        return ParseStep::consumed(8);
    case State::ChunkHeader: {
        if (size < 12)
            return ParseStep::need(12);
        chunkType_ = readBE32(data);
        // The size is signed: -1 is accepted for the data chunk and means that its length is
        // unknown. For other chunks a negative size is an error.
        const auto chunkBytes = static_cast<int64_t>(readBE64(data + 4));
        step.consumedBytes = 12;
        if (chunkType_ == fourCC("data")) {
            if (chunkBytes != -1 && chunkBytes < 4)
                return ParseStep::fail(kStreamErrorInvalidFile, "a data chunk too small for its edit count",
                                       data + 4);
            // Only the 12-byte chunk header is consumed here. The 4-byte edit count that opens the
            // data chunk is left for the DataHeader state.
            dataChunkBytes_ = chunkBytes;
            state_ = State::DataHeader;
            return step;
        }
        if (chunkBytes < 0)
            return ParseStep::fail(kStreamErrorInvalidFile, "a chunk of negative size", data + 4);
        const bool wanted =
            chunkType_ == fourCC("desc") || chunkType_ == fourCC("kuki") || chunkType_ == fourCC("pakt");
        if (!wanted) {
            // The body is passed over without being buffered, and the state stays at ChunkHeader
            // for the chunk that follows.
            step.skipBytes = static_cast<uint64_t>(chunkBytes);
            return step;
        }
        // A wanted body is collected whole before it is parsed, so its size is capped first. At
        // two bytes an entry, the 4 MiB table limit holds about 2 million packets, some 13 hours
        // at 1024 frames and 44100 Hz.
        const uint64_t limit = chunkType_ == fourCC("desc")   ? 1024
                               : chunkType_ == fourCC("kuki") ? kMaxCookieBytes
                                                              : kMaxPacketTableBytes;
        if (static_cast<uint64_t>(chunkBytes) > limit)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "a header chunk larger than supported",
                                   data + 4);
        // The limit check above makes this narrowing lossless.
        chunkBytes_ = static_cast<uint32_t>(chunkBytes);
        state_ = State::ChunkBody;
        return step;
    }
    case State::ChunkBody:
        if (size < chunkBytes_)
            return ParseStep::need(chunkBytes_);
        return parseChunkBody(data);
    case State::DataHeader:
        if (size < 4)
            return ParseStep::need(4);
        return startData(data, streamOffset, out);
    case State::PcmData:
        return region_.parse(data, size, out);
    case State::PacketData:
        return emitPackets(data, size, out);
    // Whatever follows the audio is discarded, including later chunks, until a seek leaves this
    // state.
    case State::AfterData:
        step.consumedBytes = size;
        return step;
    }
    return step;
}

ParseStep CafParser::parseChunkBody(const uint8_t* data) {
    ParseStep step;
    if (chunkType_ == fourCC("desc"))
        step = parseDescription(data);
    else if (chunkType_ == fourCC("kuki"))
        cookie_.assign(data, data + chunkBytes_);
    else
        step = parsePacketTable(data, chunkBytes_);
    // The state moves on only after success. The whole body is consumed whatever part of it was
    // read, so extra bytes at its end do no harm.
    if (step.status == kAudioOK) {
        step.consumedBytes = chunkBytes_;
        state_ = State::ChunkHeader;
    }
    return step;
}

// Field offsets in the body: rate 0, format id 8, flags 12, bytes per packet 16, frames per packet
// 20, channels 24, bits 28.
ParseStep CafParser::parseDescription(const uint8_t* data) {
    if (chunkBytes_ < 32)
        return ParseStep::fail(kStreamErrorInvalidFile, "a description chunk too small", data);
    AudioStreamBasicDescription format;
    format.mSampleRate = readBEDouble(data);
    format.mFormatID = readBE32(data + 8);
    const uint32_t cafFlags = readBE32(data + 12);
    format.mBytesPerPacket = readBE32(data + 16);
    format.mFramesPerPacket = readBE32(data + 20);
    format.mChannelsPerFrame = readBE32(data + 24);
    format.mBitsPerChannel = readBE32(data + 28);
    // Written as a negated range so that a NaN rate, which fails both comparisons, is refused too.
    // Later divisions rely on a rate of at least 1.
    if (!(format.mSampleRate >= 1.0 && format.mSampleRate <= kMaxSampleRate))
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported sample rate", data);
    if (format.mChannelsPerFrame == 0 || format.mChannelsPerFrame > kMaxChannels)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported channel count", data + 24);
    if (format.mFormatID == kFormatLinearPCM) {
        const uint32_t bits = format.mBitsPerChannel;
        const bool isFloat = (cafFlags & kCafFlagIsFloat) != 0;
        // Float samples are 32 or 64 bits; integer samples are 8, 16, 24 or 32 bits.
        if (isFloat ? (bits != 32 && bits != 64) : (bits == 0 || bits > 32 || bits % 8 != 0))
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "an unsupported sample size",
                                   data + 28);
        uint32_t flags = isFloat ? kFormatFlagIsFloat : kFormatFlagIsSignedInteger;
        // The file flags little-endian samples while the format record flags big-endian ones, so
        // the sense is inverted. Single-byte samples have no byte order and get no flag.
        if (!(cafFlags & kCafFlagIsLittleEndian) && bits > 8)
            flags |= kFormatFlagIsBigEndian;
        // This replaces the record filled from the file, so the check below reads the packet
        // fields from the raw bytes again.
        format = linearPcmFormat(format.mSampleRate, format.mChannelsPerFrame, bits, flags);
        if (readBE32(data + 16) != format.mBytesPerPacket || readBE32(data + 20) != 1)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat,
                                   "linear PCM packets that are not single frames", data + 16);
    } else {
        // For compressed formats the file's flags are passed through unchanged. A packet size of 0
        // is accepted and means that sizes vary and come from the packet table.
        format.mFormatFlags = cafFlags;
        if (format.mBytesPerPacket > kMaxCompressedPacketBytes)
            return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "a packet size larger than supported",
                                   data + 16);
    }
    format_ = format;
    haveFormat_ = true;
    return {};
}

ParseStep CafParser::parsePacketTable(const uint8_t* data, size_t size) {
    if (!haveFormat_)
        return ParseStep::fail(kStreamErrorInvalidFile, "a packet table before the description", data);
    if (size < 24)
        return ParseStep::fail(kStreamErrorInvalidFile, "a packet table too small for its header", data);
    const uint64_t packets = readBE64(data);
    StreamPacketTableInfo& info = packetTableInfo_;
    info.validFrames = static_cast<int64_t>(readBE64(data + 8));
    info.primingFrames = static_cast<int32_t>(readBE32(data + 16));
    info.remainderFrames = static_cast<int32_t>(readBE32(data + 20));
    const bool variableBytes = format_.mBytesPerPacket == 0;
    const bool variableFrames = format_.mFramesPerPacket == 0;
    // Every entry takes at least one byte, so the table's size bounds the packet count.
    if ((variableBytes || variableFrames) && packets > size - 24)
        return ParseStep::fail(kStreamErrorInvalidFile,
                               "a packet table that claims more packets than it holds", data);
    // Packets of one duration: the count times that duration is the stream's frame count.
    if (!variableFrames &&
        packets > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / format_.mFramesPerPacket)
        return ParseStep::fail(kStreamErrorInvalidFile,
                               "a packet table that claims more frames than a stream can hold", data);
    packetBytes_.clear();
    packetFrames_.clear();
    if (variableBytes || variableFrames) {
        const uint8_t* p = data + 24;
        const uint8_t* end = data + size;
        packetBytes_.reserve(variableBytes ? packets : 0);
        packetFrames_.reserve(variableFrames ? packets : 0);
        uint32_t maxPacketBytes = 0;
        for (uint64_t i = 0; i < packets; ++i) {
            uint32_t value = 0;
            if (variableBytes) {
                if (!readVarint(p, end, value) || value > kMaxCompressedPacketBytes)
                    return ParseStep::fail(kStreamErrorInvalidFile,
                                           "a broken packet size in the packet table", p);
                packetBytes_.push_back(value);
                maxPacketBytes = std::max(maxPacketBytes, value);
            }
            if (variableFrames) {
                if (!readVarint(p, end, value))
                    return ParseStep::fail(kStreamErrorInvalidFile,
                                           "a broken frame count in the packet table", p);
                packetFrames_.push_back(value);
            }
        }
        if (variableBytes) {
            maxPacketBytes_ = maxPacketBytes;
            uint64_t totalBytes = 0;
            for (uint32_t bytes : packetBytes_)
                totalBytes += bytes;
            if (packets > 0 && format_.mFramesPerPacket > 0) {
                const double seconds =
                    static_cast<double>(packets) * format_.mFramesPerPacket / format_.mSampleRate;
                bitRate_ = static_cast<uint32_t>(std::min(totalBytes * 8.0 / seconds, 4294967295.0));
            }
        }
    }
    havePacketTable_ = true;
    tablePacketCount_ = packets;
    return {};
}

ParseStep CafParser::startData(const uint8_t* data, int64_t streamOffset, ParserOutput& out) {
    if (!haveFormat_)
        return ParseStep::fail(kStreamErrorInvalidFile, "the audio data comes before the description", data);
    // The chunk header check let through just -1 or at least 4, so this is false only for an
    // unknown length. A chunk size of 1004 means 1000 audio bytes after the edit count.
    dataSizeKnown_ = dataChunkBytes_ >= 4;
    const uint64_t dataBytes = dataSizeKnown_ ? static_cast<uint64_t>(dataChunkBytes_) - 4 : 0;
    dataRemainingBytes_ = dataBytes;
    // The region takes over from here, and this branch returns before reportHeader(), so the
    // cookie and packet table are not reported for linear PCM.
    if (format_.mFormatID == kFormatLinearPCM) {
        region_.begin(out, format_, dataSizeKnown_ ? std::optional<uint64_t>(dataBytes) : std::nullopt,
                      streamOffset + 4);
        state_ = State::PcmData;
        return ParseStep::consumed(4);
    }
    // Packets of unknown size cannot be cut without the table before them.
    if ((format_.mBytesPerPacket == 0 || format_.mFramesPerPacket == 0) && !havePacketTable_)
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat,
                               "packets of varying size without a packet table", data);
    // The order matters to listeners: header properties, then the data offset, then the ready
    // event, all before the first packet.
    reportHeader(out);
    state_ = State::PacketData;
    if (dataSizeKnown_)
        out.setAudioDataByteCount(dataBytes);
    out.setDataOffset(streamOffset + 4);
    out.setReadyToProducePackets();
    return ParseStep::consumed(4);
}

void CafParser::reportHeader(ParserOutput& out) {
    if (!cookie_.empty())
        out.setMagicCookie(cookie_);
    if (havePacketTable_) {
        out.setAudioDataPacketCount(tablePacketCount_);
        int64_t totalFrames = 0;
        if (format_.mFramesPerPacket > 0)
            totalFrames = static_cast<int64_t>(tablePacketCount_ * format_.mFramesPerPacket);
        else
            for (uint32_t frames : packetFrames_)
                totalFrames += frames;
        out.setPacketTableInfo(packetTableInfo_, totalFrames, "caf");
    }
    const uint32_t maxPacketBytes = format_.mBytesPerPacket > 0 ? format_.mBytesPerPacket : maxPacketBytes_;
    if (maxPacketBytes > 0) {
        out.setMaximumPacketSize(maxPacketBytes);
        out.setPacketSizeUpperBound(maxPacketBytes);
    }
    uint32_t bitRate = bitRate_;
    if (format_.mBytesPerPacket > 0 && format_.mFramesPerPacket > 0) {
        const double bits = format_.mSampleRate / format_.mFramesPerPacket * format_.mBytesPerPacket * 8.0;
        bitRate = static_cast<uint32_t>(std::min(bits, 4294967295.0));
    }
    if (bitRate > 0)
        out.setBitRate(bitRate);
    // Last: a listener of the format reads the cookie and the size bound while handling it.
    out.setDataFormat(format_);
}

// Emits as many whole packets as the bytes hold. With table sizes 10, 20, 30 and 35 bytes at hand,
// two packets go out and 30 bytes are consumed; the next call starts with the 5 left over and asks
// for 30.
ParseStep CafParser::emitPackets(const uint8_t* data, size_t size, ParserOutput& out) {
    ParseStep step;
    size_t pos = 0;
    while (true) {
        const bool variableBytes = format_.mBytesPerPacket == 0;
        const bool variableFrames = format_.mFramesPerPacket == 0;
        const uint64_t tableCount = variableBytes ? packetBytes_.size() : packetFrames_.size();
        // Bytes beyond the last table entry cannot be cut into packets, so they are dropped.
        if ((variableBytes || variableFrames) && packetIndex_ >= tableCount) {
            state_ = State::AfterData;
            step.consumedBytes = size;
            return step;
        }
        const uint32_t packetBytes = variableBytes ? packetBytes_[packetIndex_] : format_.mBytesPerPacket;
        // Passed as 0 when the format fixes the frame count.
        const uint32_t frames = variableFrames ? packetFrames_[packetIndex_] : 0;
        // A final packet that would run past the data chunk is dropped, so bytes of a following
        // chunk are never emitted as audio. This check also keeps the subtraction below from
        // wrapping.
        if (dataSizeKnown_ && packetBytes > dataRemainingBytes_) {
            state_ = State::AfterData;
            step.consumedBytes = size;
            return step;
        }
        if (size - pos < packetBytes) {
            step.consumedBytes = pos;
            // More bytes are requested only when nothing was consumed; otherwise the cut packet is
            // retried at the front of the next call.
            if (pos == 0)
                step.neededBytes = packetBytes;
            return step;
        }
        out.addPacket(data + pos, packetBytes, frames);
        pos += packetBytes;
        dataRemainingBytes_ -= dataSizeKnown_ ? packetBytes : 0;
        ++packetIndex_;
    }
}

AudioStatus CafParser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    // Before the data chunk has begun, the format and the table may still be incomplete.
    if (state_ != State::PcmData && state_ != State::PacketData && state_ != State::AfterData)
        return kStreamErrorDataUnavailable;
    outIsEstimated = false;
    if (format_.mFormatID == kFormatLinearPCM)
        return region_.seek(packetOffset, outDataByteOffset, outIsEstimated);
    if (packetOffset < 0)
        return kStreamErrorInvalidPacketOffset;
    const auto packet = static_cast<uint64_t>(packetOffset);
    uint64_t offset = 0;
    if (format_.mBytesPerPacket == 0) {
        // The table must hold an entry for the target packet, so seeking to just past the last one
        // is refused. The offset is the sum of all earlier sizes, so the cost grows with the
        // packet number.
        if (packet >= packetBytes_.size())
            return kStreamErrorInvalidPacketOffset;
        for (uint64_t i = 0; i < packet; ++i)
            offset += packetBytes_[i];
    } else {
        // Dividing first shows that the product fits in a signed 64-bit offset before it is
        // computed.
        if (packet > std::numeric_limits<int64_t>::max() / format_.mBytesPerPacket)
            return kStreamErrorInvalidPacketOffset;
        offset = packet * format_.mBytesPerPacket;
        if (format_.mFramesPerPacket == 0 && packet >= packetFrames_.size())
            return kStreamErrorInvalidPacketOffset;
    }
    if (dataSizeKnown_) {
        const uint64_t dataBytes = static_cast<uint64_t>(dataChunkBytes_) - 4;
        // An offset equal to the data size is accepted for constant packets; emitPackets() then
        // finds no bytes remaining and ends the data.
        if (offset > dataBytes)
            return kStreamErrorInvalidPacketOffset;
        dataRemainingBytes_ = dataBytes - offset;
    }
    // Reached after every check has passed, so a refused seek leaves the current position as it
    // was. Setting the state also resumes a stream that had already reached AfterData.
    packetIndex_ = packet;
    state_ = State::PacketData;
    outDataByteOffset = static_cast<int64_t>(offset);
    return kAudioOK;
}

} // namespace ondabar::audio
