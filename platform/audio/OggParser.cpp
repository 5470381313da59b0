#include "platform/audio/OggParser.h"

#include "platform/Log.h"
#include "platform/audio/FlacParser.h"
#include "platform/audio/ParserBytes.h"
#include "platform/audio/StreamTags.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace ondabar::audio {
namespace {

// The fixed part of a page header; its last byte, at index 26, counts the lacing bytes that
// follow. A page is therefore at most 27 + 255 + 255 * 255 = 65307 bytes, the most parse() ever
// asks for.
constexpr size_t kPageHeaderBytes = 27;
// Bounds the memory packet_ can take, since a packet may run on over any number of pages.
constexpr size_t kMaxPacketBytes = 16u << 20;

// Ogg's CRC shifts the most significant bit first, so the byte enters at the top of the word. The
// bit-reversed CRC-32 used by zlib would not match. For i = 1, seven shifts reach 0x80000000 and
// the eighth leaves the polynomial itself.
constexpr std::array<uint32_t, 256> makeCrc() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80000000u) ? ((c << 1) ^ 0x04C11DB7u) : (c << 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kCrc = makeCrc();

uint32_t pageCrc(const uint8_t* page, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = (i >= 22 && i < 26) ? 0 : page[i]; // the CRC field counts as zero
        crc = (crc << 8) ^ kCrc[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

// Writes a size as a run of 255s and a final byte below 255, which marks the end: 300 becomes 255,
// 45 and 255 becomes 255, 0. Without that 0 a reader would run on into the next size.
void putXiphLace(std::vector<uint8_t>& out, size_t size) {
    while (size >= 255) {
        out.push_back(255);
        size -= 255;
    }
    out.push_back(static_cast<uint8_t>(size));
}

} // namespace

SniffResult sniffOgg(const uint8_t* data, size_t size) {
    if (size < 4)
        return SniffResult::NeedMoreData;
    return std::memcmp(data, "OggS", 4) == 0 ? SniffResult::Match : SniffResult::NoMatch;
}

OggParser::OggParser(uint32_t) {}

ParseStep OggParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    // Find the capture pattern; bytes before it are skipped.
    size_t start = 0;
    while (start + 4 <= size && std::memcmp(data + start, "OggS", 4) != 0)
        ++start;
    if (start > 0) {
        if (start + 4 > size)
            start = size - std::min<size_t>(size, 3); // keep a possible partial pattern
        if (badPages_++ == 0 || start > 0) {
            dropContinued_ = true;
            packet_.clear();
        }
        // The skipped bytes are consumed alone, so the next call sees the page at data[0], as the
        // header offsets below assume.
        step.consumedBytes = start;
        if (start > 0)
            return step;
    }
    if (size < kPageHeaderBytes) {
        step.neededBytes = kPageHeaderBytes;
        return step;
    }
    const uint8_t* page = data;
    const size_t segments = page[26];
    const size_t headerBytes = kPageHeaderBytes + segments;
    // The length of a page is known only in stages: the fixed header gives the number of lacing
    // bytes, and their sum gives the body. Nothing is consumed until the whole page is there,
    // because the CRC covers all of it.
    if (size < headerBytes) {
        step.neededBytes = headerBytes;
        return step;
    }
    size_t bodyBytes = 0;
    for (size_t i = 0; i < segments; ++i)
        bodyBytes += page[kPageHeaderBytes + i];
    const size_t pageBytes = headerBytes + bodyBytes;
    if (size < pageBytes) {
        step.neededBytes = pageBytes;
        return step;
    }
    if (page[4] != 0 || pageCrc(page, pageBytes) != readLE32(page + 22)) {
        // Not a page after all (or a damaged one): look for the next capture pattern.
        packet_.clear();
        dropContinued_ = true;
        // Stepping over one byte is enough to keep the search from finding the same "OggS" again,
        // and it skips no real page that starts inside this false one.
        step.consumedBytes = 1;
        return step;
    }
    step.consumedBytes = pageBytes;
    const uint8_t flags = page[5];
    const uint32_t serial = readLE32(page + 14);
    const uint32_t sequence = readLE32(page + 18);
    const bool isContinued = flags & 1;
    const bool isFirst = flags & 2;
    const bool isLast = flags & 4;
    const int64_t pageEnd = streamOffset + static_cast<int64_t>(pageBytes);
    const uint8_t* body = page + headerBytes;

    if (isFirst && (!haveStream_ || streamEnded_ || sawAudio_ || serial == serial_)) {
        // A new logical stream: take it if it is audio we know and we have none (or a chain).
        Codec codec = Codec::None;
        // The first lacing value is the length of the first packet, up to 255, and so bounds how
        // far the comparisons below may read.
        const size_t first = segments ? page[kPageHeaderBytes] : 0;
        if (first >= 8 && std::memcmp(body, "OpusHead", 8) == 0)
            codec = Codec::Opus;
        else if (first >= 7 && std::memcmp(body, "\x01vorbis", 7) == 0)
            codec = Codec::Vorbis;
        else if (first >= 5 && std::memcmp(body,
                                           "\x7F"
                                           "FLAC",
                                           5) == 0)
            codec = Codec::Flac;
        if (codec != Codec::None && (!haveStream_ || serial != serial_ || streamEnded_ || sawAudio_)) {
            beginStream(serial, codec);
        } else if (codec == Codec::None && std::find(ignoredSerials_.begin(), ignoredSerials_.end(),
                                                     serial) == ignoredSerials_.end()) {
            ignoredSerials_.push_back(serial);
        }
    }
    if (!haveStream_ || serial != serial_)
        return step; // another logical stream's page
    // Checked only after pages of other serials have been turned away, since each logical stream
    // numbers its own pages.
    if (haveSequence_ && sequence != expectedPageSequence_) {
        packet_.clear(); // a page was lost: the packet being built is incomplete
        dropContinued_ = true;
    }
    haveSequence_ = true;
    expectedPageSequence_ = sequence + 1;
    if (!isContinued && !packet_.empty())
        packet_.clear(); // the previous page promised a continuation that did not come
    if (!isContinued)
        dropContinued_ = false;
    // Tested before this page's packets are handled, so the page that completes the headers is not
    // counted in the average seek() uses.
    if (headersDone_)
        audioPageBytes_ += pageBytes;

    size_t pos = 0;
    // A lace of 255 means the packet goes on, a smaller one ends it: 600 bytes are laced 255, 255,
    // 90, and 510 bytes 255, 255, 0. If the last lace is 255, packet_ stays filled for the next
    // page.
    for (size_t i = 0; i < segments; ++i) {
        const size_t lace = page[kPageHeaderBytes + i];
        if (packet_.size() + lace <= kMaxPacketBytes)
            packet_.insert(packet_.end(), body + pos, body + pos + lace);
        pos += lace;
        if (lace < 255) {
            if (!dropContinued_)
                onPacket(packet_.data(), packet_.size(), pageEnd, out);
            dropContinued_ = false;
            packet_.clear();
        }
    }
    if (isLast)
        streamEnded_ = true;
    return step;
}

void OggParser::beginStream(uint32_t serial, Codec codec) {
    // Must be read before haveStream_ is set, or the first stream would count as chained. The
    // audio totals and dataOffsetReported_ are left alone, as they span all chained streams.
    isChainedStream_ = haveStream_;
    haveStream_ = true;
    streamEnded_ = false;
    sawAudio_ = false;
    serial_ = serial;
    codec_ = codec;
    packet_.clear();
    dropContinued_ = false;
    haveSequence_ = false;
    headers_.clear();
    headersDone_ = false;
    // For FLAC the 1 is provisional: the first header packet carries the real count.
    headersNeeded_ = codec == Codec::Vorbis ? 3 : codec == Codec::Opus ? 2 : 1;
}

void OggParser::onPacket(const uint8_t* data, size_t size, int64_t pageEnd, ParserOutput& out) {
    if (!headersDone_) {
        onHeaderPacket(data, size, pageEnd, out);
        return;
    }
    if (size == 0)
        return;
    sawAudio_ = true;
    ++audioPackets_;
    out.addPacket(data, static_cast<uint32_t>(size), packetFrames(data, size));
}

void OggParser::onHeaderPacket(const uint8_t* data, size_t size, int64_t pageEnd, ParserOutput& out) {
    if (codec_ == Codec::Flac && !headers_.empty() && size >= 2 && data[0] == 0xFF &&
        (data[1] & 0xFE) == 0xF8) {
        // The header count was 0 (unknown): the first frame ends the headers.
        reportStream(pageEnd, out);
        // reportStream() has set headersDone_, so this call takes the audio branch and does not
        // come back here.
        onPacket(data, size, pageEnd, out);
        return;
    }
    headers_.emplace_back(data, data + size);
    if (headers_.size() == 1 && codec_ == Codec::Flac) {
        // 0x7F "FLAC" major minor count(16) "fLaC" STREAMINFO block.
        if (size >= 13 + 34 && std::memcmp(data + 9, "fLaC", 4) == 0) {
            // The count leaves out this first packet, hence the 1 added below: a count of 2 means
            // three header packets.
            const uint32_t count = readBE16(data + 7);
            headersNeeded_ = count ? 1 + count : 1000000; // 0: until the first frame
        } else {
            headersNeeded_ = 1;
        }
    }
    if (headers_.size() >= headersNeeded_)
        reportStream(pageEnd, out);
}

void OggParser::reportStream(int64_t pageEnd, ParserOutput& out) {
    headersDone_ = true;
    AudioStreamBasicDescription f{};
    std::vector<uint8_t> cookie;
    const auto& id = headers_[0];
    bool usable = false;
    if (codec_ == Codec::Vorbis && id.size() >= 30 && headers_.size() >= 3) {
        f.mFormatID = kFormatVorbis;
        f.mChannelsPerFrame = id[11];
        f.mSampleRate = readLE32(id.data() + 12);
        cookie.push_back(2);
        putXiphLace(cookie, headers_[0].size());
        putXiphLace(cookie, headers_[1].size());
        for (const auto& h : headers_)
            cookie.insert(cookie.end(), h.begin(), h.end());
        usable = f.mChannelsPerFrame > 0 && f.mSampleRate > 0;
    } else if (codec_ == Codec::Opus && id.size() >= 19) {
        f.mFormatID = kFormatOpus;
        f.mSampleRate = 48000;
        f.mFramesPerPacket = 960;
        f.mChannelsPerFrame = id[9];
        preSkip_ = readLE16(id.data() + 10);
        cookie = id;
        usable = f.mChannelsPerFrame > 0;
    } else if (codec_ == Codec::Flac && id.size() >= 13 + 4 + 34) {
        const uint8_t* si = id.data() + 17;
        f.mFormatID = kFormatFLAC;
        f.mSampleRate = readBE24(si + 10) >> 4;
        f.mChannelsPerFrame = ((si[12] >> 1) & 7) + 1;
        const uint32_t bits = (((si[12] & 1) << 4) | (si[13] >> 4)) + 1;
        f.mFormatFlags = bits == 16 ? 1 : bits == 20 ? 2 : bits == 24 ? 3 : bits == 32 ? 4 : 0;
        const uint32_t minBlock = readBE16(si);
        const uint32_t maxBlock = readBE16(si + 2);
        f.mFramesPerPacket = minBlock == maxBlock ? maxBlock : 0;
        cookie.assign(si, si + 34);
        usable = f.mSampleRate > 0;
    }
    if (!usable) {
        logf("OggParser: unusable stream headers; the stream is ignored");
        haveStream_ = isChainedStream_; // keep the previous stream's state for a later chain
        ignoredSerials_.push_back(serial_);
        serial_ = ~serial_;
        return;
    }
    reportTitle(out);
    format_ = f;
    cookie_ = cookie;
    out.setMagicCookie(cookie_);
    out.setDataFormat(format_);
    if (codec_ == Codec::Opus) {
        StreamPacketTableInfo info;
        info.primingFrames = static_cast<int32_t>(preSkip_);
        out.setPacketTableInfo(info);
    }
    if (!dataOffsetReported_) {
        dataOffset_ = pageEnd;
        out.setDataOffset(dataOffset_);
        out.setReadyToProducePackets();
        dataOffsetReported_ = true;
    } else if (isChainedStream_) {
        // In-band copies of the new stream's headers, for a converter that keeps going.
        for (const auto& h : headers_)
            out.addPacket(h.data(), static_cast<uint32_t>(h.size()));
    }
    headers_.clear();
}

void OggParser::reportTitle(ParserOutput& out) {
    // The comment header: Vorbis's second header, Opus's OpusTags, FLAC's VORBIS_COMMENT block.
    std::optional<std::string> title;
    for (size_t i = 1; i < headers_.size() && !title; ++i) {
        const auto& h = headers_[i];
        if (codec_ == Codec::Vorbis && h.size() >= 7 && std::memcmp(h.data(), "\x03vorbis", 7) == 0)
            title = titleFromVorbisComment(h.data() + 7, h.size() - 7);
        else if (codec_ == Codec::Opus && h.size() >= 8 && std::memcmp(h.data(), "OpusTags", 8) == 0)
            title = titleFromVorbisComment(h.data() + 8, h.size() - 8);
        else if (codec_ == Codec::Flac && h.size() >= 4 && (h[0] & 0x7F) == 4)
            title = titleFromVorbisComment(h.data() + 4, h.size() - 4);
    }
    // A chain that names nothing clears a title an earlier chain gave; the first one says nothing.
    if (!title || (title->empty() && !out.hasProperty(kStreamPropertyStreamTitle)))
        return;
    std::string text = std::move(*title);
    text.push_back('\0');
    out.setProperty(kStreamPropertyStreamTitle, text.data(), static_cast<uint32_t>(text.size()));
}

// Frames in one packet, or 0 when no count is given here: for Vorbis, for FLAC with a fixed block
// size, and for headers that cannot be read.
uint32_t OggParser::packetFrames(const uint8_t* data, size_t size) const {
    if (codec_ == Codec::Opus && size >= 1) {
        // Frames from the TOC byte: configuration (frame length) and code (frame count).
        static constexpr uint32_t kFrameSamples[32] = {
            480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 480, 960,
            120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480, 960};
        const uint32_t per = kFrameSamples[data[0] >> 3];
        const uint32_t code = data[0] & 3;
        // Code 0 is one frame, 1 and 2 are two, and 3 keeps the count in the low six bits of the
        // second byte. A first byte of 0x79 selects entry 15 (960) with code 1, so 1920 frames.
        uint32_t count = code == 0 ? 1 : code == 3 ? (size >= 2 ? data[1] & 0x3F : 0) : 2;
        return per * count;
    }
    if (codec_ == Codec::Flac) {
        FlacFrameHeader header;
        bool needMore = false;
        if (readFlacFrameHeader(data, size, 0, 0, header, needMore))
            return format_.mFramesPerPacket ? 0 : header.blockFrames;
    }
    return 0;
}

AudioStatus OggParser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (!dataOffsetReported_)
        return kStreamErrorDataUnavailable;
    // Page headers are part of the average because the byte offset has to span them too. With
    // 250000 page bytes over 1000 packets, packet 4000 lands at byte 1000000, counted from the
    // start of the audio data.
    const double average =
        audioPackets_ ? static_cast<double>(audioPageBytes_) / static_cast<double>(audioPackets_) : 200.0;
    outDataByteOffset = static_cast<int64_t>(average * static_cast<double>(packetOffset));
    outIsEstimated = true;
    discontinuity();
    return kAudioOK;
}

// The stream, its codec and headersDone_ are kept, so audio resumes without new headers. The
// sequence number is forgotten because the next page can come from anywhere.
void OggParser::discontinuity() {
    packet_.clear();
    dropContinued_ = true;
    haveSequence_ = false;
}

} // namespace ondabar::audio
