/*
 * Turns the bytes of an MP4 stream into audio packets, working as a small state machine driven by
 * parse(). At the top level it reads box headers, buffers the movie box until it is whole and
 * steps over boxes it has no use for. Once the movie box has filled the sample table, media data
 * is cut into packets by walking that table with nextSample_; media data met earlier is copied
 * into held_ and delivered when the table arrives. seek() repositions the same index, so it works
 * only after the movie box has been read.
 */
#include "platform/audio/Mp4Parser.h"

#include "platform/Log.h"
#include "platform/audio/ConverterCookies.h"
#include "platform/audio/Mp4Boxes.h"
#include "platform/audio/ParserBytes.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ondabar::audio {

using namespace mp4;

// The type sits in bytes 4 to 7, after the 32-bit size, so fewer than 8 bytes decide nothing. Only
// the first box is looked at: a file that opens with some other box gives NoMatch.
SniffResult sniffMp4(const uint8_t* data, size_t size) {
    if (size < 8)
        return SniffResult::NeedMoreData;
    const uint32_t type = readBE32(data + 4);
    if (type == fourCC("ftyp") || type == fourCC("moov"))
        return SniffResult::Match;
    return SniffResult::NoMatch;
}

Mp4Parser::Mp4Parser(uint32_t) {}

ParseStep Mp4Parser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    switch (state_) {
    case State::Media:
        return parseMedia(data, size, streamOffset, out);
    case State::Holding:
        return hold(data, size, streamOffset);
    case State::TopLevel:
        break;
    }
    return parseTopLevel(data, size, streamOffset, out);
}

ParseStep Mp4Parser::parseTopLevel(const uint8_t* data, size_t size, int64_t streamOffset,
                                   ParserOutput& out) {
    ParseStep step;
    mp4::StreamBoxHeader header;
    if (auto notYet = mp4::readStreamBoxHeader(data, size, header))
        return *notYet;
    const auto [boxBytes, type, headerBytes, toEnd] = header;
    // For a 100-byte box with an 8-byte header at stream offset 40, the payload is 92 bytes,
    // starts at 48 and ends at 140. Open-ended and absurdly large payloads get the largest int64_t
    // as their end, which keeps the signed addition from overflowing.
    const uint64_t payloadBytes = toEnd ? std::numeric_limits<uint64_t>::max() : boxBytes - headerBytes;
    const int64_t payloadStart = streamOffset + static_cast<int64_t>(headerBytes);
    const int64_t boxEnd =
        toEnd || payloadBytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)
            ? std::numeric_limits<int64_t>::max()
            : payloadStart + static_cast<int64_t>(payloadBytes);

    if (type == fourCC("mdat")) {
        // Recorded whether the data is held or parsed at once, because seek() later needs the
        // region's end to set mediaEnd_.
        mediaRegions_.push_back({payloadStart, boxEnd});
        // Only the header is consumed, so the next call starts at the first payload byte, in
        // parseMedia() or hold().
        step.consumedBytes = headerBytes;
        if (haveMovie_) {
            enterMediaAt(payloadStart);
            mediaEnd_ = boxEnd;
            return step;
        }
        // The movie box comes later: keep the media data until it has been read.
        if (toEnd || heldBytes_ + payloadBytes > kMaxHeldMediaBytes)
            return ParseStep::fail(kMp4ErrorMediaBeforeHeaderTooLarge,
                                   "more media data before the movie box than may be held (64 MiB)", data);
        // Grown as the bytes arrive, never reserved from the declared size.
        held_.emplace_back(payloadStart, std::vector<uint8_t>());
        // Counts the declared size before the bytes arrive, and adds up over several mdat boxes:
        // 40 MiB followed by 30 MiB is refused at the second header, since 70 exceeds 64.
        heldBytes_ += static_cast<size_t>(payloadBytes);
        mediaEnd_ = boxEnd;
        state_ = State::Holding;
        return step;
    }
    if (type == fourCC("moov") && !haveMovie_) {
        if (toEnd || boxBytes > kMaxBufferedBytes)
            return ParseStep::fail(kStreamErrorInvalidFile, "a movie box larger than supported (16 MiB)",
                                   data);
        // The table reader works on one contiguous payload, so nothing is consumed until the whole
        // box is in hand.
        if (size < boxBytes)
            return ParseStep::need(static_cast<size_t>(boxBytes));
        ParseError error;
        if (const AudioStatus status =
                readMovie(data + headerBytes, static_cast<size_t>(payloadBytes), out, error);
            status != kAudioOK)
            return ParseStep::fail(status, error);
        return ParseStep::consumed(static_cast<size_t>(boxBytes));
    }
    if (type == fourCC("moof"))
        return ParseStep::fail(kStreamErrorUnsupportedDataFormat, "a fragmented file (movie fragments)",
                               data);
    // Any other box (ftyp, free, udta, a second moov, ...) is of no further interest.
    if (toEnd) {
        // Equals the largest int64_t, so the skip still fits a signed offset.
        step.skipBytes = std::numeric_limits<uint64_t>::max() / 2;
        return step;
    }
    // A 1000-byte box with 300 bytes in hand consumes 300 and skips the other 700.
    step.consumedBytes = std::min<uint64_t>(boxBytes, size);
    step.skipBytes = boxBytes - step.consumedBytes;
    return step;
}

ParseStep Mp4Parser::hold(const uint8_t* data, size_t size, int64_t streamOffset) {
    ParseStep step;
    auto& buffer = held_.back().second;
    // With 500 bytes left and 200 supplied, 200 are appended and the state stays Holding. The call
    // that brings the last 300 returns to the top level; bytes after them are left for the next
    // header.
    const uint64_t left = static_cast<uint64_t>(mediaEnd_ - streamOffset);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, size));
    buffer.insert(buffer.end(), data, data + n);
    step.consumedBytes = n;
    if (n == left)
        state_ = State::TopLevel;
    return step;
}

// Moves the index forward only. Samples that start before this position cannot be cut from the
// bytes to come, so they are passed over.
void Mp4Parser::enterMediaAt(int64_t streamOffset) {
    state_ = State::Media;
    while (nextSample_ < track_.samples.size() && track_.samples[nextSample_].offset < streamOffset)
        ++nextSample_;
}

// Delivers as many whole samples as the bytes allow. With samples of 200 bytes at 1000 and 300
// bytes at 1200, a call with 400 bytes from 1000 delivers the first and consumes 200; the next
// call starts at 1200 and, if still short, asks for 300.
ParseStep Mp4Parser::parseMedia(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    size_t pos = 0;
    const auto& samples = track_.samples;
    for (;;) {
        const int64_t at = streamOffset + static_cast<int64_t>(pos);
        if (nextSample_ >= samples.size() || samples[nextSample_].offset >= mediaEnd_) {
            // Past this track's samples in this mdat: skip to its end.
            state_ = State::TopLevel;
            step.consumedBytes = pos;
            if (mediaEnd_ > at)
                step.skipBytes = static_cast<uint64_t>(mediaEnd_ - at);
            return step;
        }
        const Sample& s = samples[nextSample_];
        // A sample behind the read position cannot be reached without a seek, and one that crosses
        // the end of the mdat would take in bytes of another box. Both are dropped, and the log
        // line is written only for the first.
        if (s.offset < at || s.offset + static_cast<int64_t>(s.sizeBytes) > mediaEnd_) {
            if (outOfOrderSamples_++ == 0)
                logf("Mp4Parser: skipping samples that lie out of order or outside the media data");
            ++nextSample_;
            continue;
        }
        if (s.offset > at) {
            step.consumedBytes = pos;
            step.skipBytes = static_cast<uint64_t>(s.offset - at); // another track's bytes, or a gap
            return step;
        }
        if (size - pos < s.sizeBytes) {
            step.consumedBytes = pos;
            // Bytes already delivered are consumed first. Only a sample at the very start of the
            // data asks for more, so neededBytes counts from that sample and the size limit is
            // checked before any buffering for it.
            if (pos == 0) {
                if (s.sizeBytes > kMaxBufferedBytes)
                    return ParseStep::fail(kStreamErrorInvalidFile, "a sample larger than supported (16 MiB)",
                                           data);
                step.neededBytes = s.sizeBytes;
            }
            return step;
        }
        out.addPacket(data + pos, s.sizeBytes, track_.framesVary ? s.frames : 0);
        pos += s.sizeBytes;
        ++nextSample_;
    }
}

AudioStatus Mp4Parser::readMovie(const uint8_t* data, size_t size, ParserOutput& out, ParseError& error) {
    const AudioStatus status = readAudioTrack(std::span<const uint8_t>(data, size), track_, error);
    if (status != kAudioOK)
        return status;
    // Set only after the tables were read successfully; from here on mdat payloads are parsed
    // directly and seek() is allowed.
    haveMovie_ = true;
    const Track& t = track_;
    // The cookie comes before the format: a listener makes its converter at the format event and
    // reads the cookie then.
    if (!t.cookie.empty())
        out.setMagicCookie(t.cookie);
    out.setDataFormat(t.format);
    if (t.format.mFormatID == kFormatMPEG4AAC_HE || t.format.mFormatID == kFormatMPEG4AAC_HEv2) {
        // The extended format first, then the core a decoder without SBR would play.
        AudioFormatListItem items[2];
        items[0].mASBD = t.format;
        items[1].mASBD = t.format;
        items[1].mASBD.mFormatID = kFormatMPEG4AAC;
        // The core format runs at half the extended rate: 44100 Hz becomes 22050 Hz, with 1024
        // frames in each packet.
        items[1].mASBD.mSampleRate = t.format.mSampleRate / 2;
        items[1].mASBD.mFramesPerPacket = 1024;
        out.setFormatList(items);
    }
    uint64_t totalBytes = 0;
    uint64_t totalFrames = 0;
    uint32_t largest = 0;
    for (const auto& s : t.samples) {
        totalBytes += s.sizeBytes;
        totalFrames += s.frames;
        largest = std::max(largest, s.sizeBytes);
    }
    out.setAudioDataPacketCount(t.samples.size());
    out.setAudioDataByteCount(totalBytes);
    out.setMaximumPacketSize(largest);
    out.setPacketSizeUpperBound(largest);
    if (totalFrames > 0 && t.format.mSampleRate > 0) {
        // 480,000 bytes over 1,323,000 frames at 44100 Hz last 30 seconds and give 128,000 bits
        // per second. The cap of 4e9 keeps the conversion within uint32_t when a tiny duration
        // inflates the result.
        const double seconds = static_cast<double>(totalFrames) / t.format.mSampleRate;
        out.setBitRate(static_cast<uint32_t>(std::min(4e9, static_cast<double>(totalBytes) * 8 / seconds)));
    }
    if (t.hasGapless)
        out.setPacketTableInfo(t.gapless, static_cast<int64_t>(totalFrames), "mp4");
    // The offset and the ready signal go out before any held packet does.
    reportDataOffset(out);
    if (!held_.empty())
        deliverHeld(out);
    return kAudioOK;
}

void Mp4Parser::reportDataOffset(ParserOutput& out) {
    if (dataOffsetReported_)
        return;
    // The audio data starts at the first sample; packet offsets are counted from there.
    dataOffset_ = track_.samples.empty() ? 0 : track_.samples.front().offset;
    out.setDataOffset(dataOffset_);
    out.setReadyToProducePackets();
    dataOffsetReported_ = true;
}

void Mp4Parser::deliverHeld(ParserOutput& out) {
    const auto& samples = track_.samples;
    while (nextSample_ < samples.size()) {
        const Sample& s = samples[nextSample_];
        const uint8_t* bytes = nullptr;
        // A sample must lie wholly inside one buffer. A buffer of 1000 bytes from offset 48 ends
        // at 1048, so a sample at 1000 fits with 48 bytes but not with 49.
        for (const auto& [start, buffer] : held_) {
            if (s.offset >= start &&
                s.offset + static_cast<int64_t>(s.sizeBytes) <= start + static_cast<int64_t>(buffer.size()))
                bytes = buffer.data() + (s.offset - start);
        }
        if (!bytes)
            break; // in media data still to come
        out.addPacket(bytes, s.sizeBytes, track_.framesVary ? s.frames : 0);
        ++nextSample_;
    }
    // The packets were handed over as pointers into the held buffers, so they are flushed before
    // those buffers are freed.
    out.flushPackets();
    held_.clear();
    held_.shrink_to_fit();
    heldBytes_ = 0;
}

AudioStatus Mp4Parser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (!haveMovie_)
        return kStreamErrorDataUnavailable;
    if (packetOffset < 0 || static_cast<uint64_t>(packetOffset) >= track_.samples.size())
        return kStreamErrorInvalidPacketOffset;
    const Sample& s = track_.samples[static_cast<size_t>(packetOffset)];
    // Relative to the first sample, as reported by reportDataOffset(): with that at 48, a sample
    // at file offset 1048 gives 1000.
    outDataByteOffset = s.offset - dataOffset_;
    outIsEstimated = false;
    nextSample_ = static_cast<size_t>(packetOffset);
    // Stays unbounded when the target lies in no mdat seen so far. parseMedia() then goes from
    // sample to sample and skips whatever lies between them, box headers included.
    mediaEnd_ = std::numeric_limits<int64_t>::max();
    for (const auto& region : mediaRegions_) {
        if (s.offset >= region.start && s.offset < region.end)
            mediaEnd_ = region.end;
    }
    state_ = State::Media;
    return kAudioOK;
}

void Mp4Parser::discontinuity() {
    // Without a seek the new bytes cannot be placed in the file; media data being held is dropped.
    if (state_ == State::Holding) {
        // Only the last buffer can be incomplete; earlier ones were filled to their end and stay
        // available for deliverHeld().
        held_.pop_back();
        state_ = State::TopLevel;
    }
}

} // namespace ondabar::audio
