/*
 * Turns a fragmented MP4 stream into AAC packets. A moov box supplies the track, format and
 * cookie; each moof box then fills samples_ with stream offsets and sizes, and parseMedia() cuts
 * the following mdat into packets from that list. parse() moves between top-level boxes, media
 * data and, after a jump, a search for the next plausible box header. Sample offsets are compared
 * with the stream position, so the streamOffset passed in must be the true position of the first
 * byte. What the movie box told survives a jump; the sample list does not.
 */
#include "platform/audio/Fmp4Parser.h"

#include "platform/Log.h"
#include "platform/audio/ConverterCookies.h"
#include "platform/audio/Mp4Boxes.h"
#include "platform/audio/ParserBytes.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

namespace ondabar::audio {
namespace {

using mp4::Box;
using mp4::child;
using mp4::forEachBox;
using mp4::path;

using Bytes = std::span<const uint8_t>;

// A full box starts with one version byte and 24 bits of flags. A payload too short for them reads
// as having no flags.
uint32_t fullBoxFlags(Bytes payload) {
    return payload.size() >= 4 ? readBE32(payload.data()) & 0xFFFFFF : 0;
}

// A box header at p (8 bytes available) that resync may trust.
bool plausibleHeader(const uint8_t* p, size_t available) {
    const uint32_t size = readBE32(p);
    const uint32_t type = readBE32(p + 4);
    if (size < 8 || size > Fmp4Parser::kMaxHeaderBoxBytes)
        return false;
    // Four letters can turn up by chance in media data, so a moof must also have mfhd as its first
    // child: its size is at bytes 8 to 11 and its type at 12 to 15.
    if (type == fourCC("moof"))
        return available >= 16 && size >= 16 && readBE32(p + 12) == fourCC("mfhd");
    return type == fourCC("moov") || type == fourCC("styp") || type == fourCC("ftyp");
}

} // namespace

// Steps over the leading boxes until something decides: a moof means fragments, and a moov does
// only if it holds an mvex box. The walk ends without a match once it passes the sniffing limit.
SniffResult sniffFragmentedMp4(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (true) {
        if (at >= Fmp4Parser::kMaxSniffBytes)
            return SniffResult::NoMatch;
        if (size < at + 8)
            return SniffResult::NeedMoreData;
        const uint64_t boxBytes = readBE32(data + at);
        const uint32_t type = readBE32(data + at + 4);
        if (type == fourCC("moof"))
            return SniffResult::Match;
        if (boxBytes < 8)
            return SniffResult::NoMatch; // a large or open-ended box: not one of ours to step over
        if (type == fourCC("moov")) {
            if (boxBytes > Fmp4Parser::kMaxSniffBytes)
                return SniffResult::NoMatch;
            // The mvex box can sit anywhere inside, so the whole movie box has to be there before
            // the answer is no.
            if (size < at + boxBytes)
                return SniffResult::NeedMoreData;
            const Bytes payload(data + at + 8, static_cast<size_t>(boxBytes) - 8);
            return child(payload, fourCC("mvex")) ? SniffResult::Match : SniffResult::NoMatch;
        }
        // Boxes that may come before the movie or the first fragment.
        if (type != fourCC("ftyp") && type != fourCC("styp") && type != fourCC("sidx") &&
            type != fourCC("free") && type != fourCC("skip") && type != fourCC("prft") &&
            type != fourCC("emsg") && type != fourCC("uuid"))
            return SniffResult::NoMatch;
        // Capping the step keeps the position from overflowing; a larger box passes the limit
        // anyway and ends the walk on the next round.
        at += static_cast<size_t>(std::min<uint64_t>(boxBytes, Fmp4Parser::kMaxSniffBytes));
    }
}

Fmp4Parser::Fmp4Parser(uint32_t) {}

ParseStep Fmp4Parser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    switch (state_) {
    case State::Media:
        return parseMedia(data, size, streamOffset, out);
    case State::Resync:
        return resync(data, size);
    case State::TopLevel:
        break;
    }
    return parseTopLevel(data, size, streamOffset, out);
}

// Reads one box per call. Header boxes are buffered whole, media data is entered after its header,
// and other boxes are skipped without buffering their contents.
ParseStep Fmp4Parser::parseTopLevel(const uint8_t* data, size_t size, int64_t streamOffset,
                                    ParserOutput& out) {
    mp4::StreamBoxHeader header;
    if (auto notYet = mp4::readStreamBoxHeader(data, size, header))
        return *notYet;
    const auto [boxBytes, type, headerBytes, toEnd] = header;
    ParseStep step;
    if (type == fourCC("moov") || type == fourCC("moof")) {
        // These boxes are held in memory until complete, so a box of unknown or excessive size
        // ends parsing instead of growing the buffer.
        if (toEnd || boxBytes > kMaxHeaderBoxBytes) {
            logf("Fmp4Parser: header box of %llu bytes is larger than supported",
                 static_cast<unsigned long long>(boxBytes));
            return ParseStep::fail(kStreamErrorInvalidFile);
        }
        if (size < boxBytes)
            return ParseStep::need(static_cast<size_t>(boxBytes));
        const uint8_t* payload = data + headerBytes;
        const size_t payloadBytes = static_cast<size_t>(boxBytes) - headerBytes;
        const AudioStatus status = type == fourCC("moov")
                                       ? readMovie(payload, payloadBytes, out)
                                       : readFragment(payload, payloadBytes, streamOffset, out);
        if (status != kAudioOK)
            return ParseStep::fail(status);
        step.consumedBytes = static_cast<size_t>(boxBytes);
        return step;
    }
    if (type == fourCC("mdat")) {
        // Only the box header is consumed, so the next call starts at the first media byte, where
        // parseMedia() expects to be.
        step.consumedBytes = headerBytes;
        const int64_t payloadStart = streamOffset + static_cast<int64_t>(headerBytes);
        // Sizes beyond half the signed range count as open-ended, which keeps the sum with the
        // payload's start from overflowing.
        mediaToEnd_ =
            toEnd || boxBytes - headerBytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2);
        mediaEnd_ = mediaToEnd_ ? std::numeric_limits<int64_t>::max()
                                : payloadStart + static_cast<int64_t>(boxBytes - headerBytes);
        // Samples listed by the last moof and not yet delivered are what makes this media data
        // worth reading.
        if (nextSample_ < samples_.size()) {
            state_ = State::Media;
            return step;
        }
        // Media data no fragment describes: of no use.
        step.skipBytes = mediaToEnd_ ? 0 : boxBytes - headerBytes;
        return step;
    }
    // Anything else (ftyp, styp, sidx, free, emsg, ...) carries nothing to play.
    if (toEnd) {
        // An open-ended box reaches to the end of the stream, so a skip larger than any real
        // stream passes over the rest.
        step.skipBytes = std::numeric_limits<uint64_t>::max() / 2;
        return step;
    }
    step.consumedBytes = static_cast<size_t>(std::min<uint64_t>(boxBytes, size));
    step.skipBytes = boxBytes - step.consumedBytes;
    return step;
}

// Delivers as many complete samples as the buffer holds. `at` is the stream position of the next
// unread byte, and each sample is placed by comparing its offset with it.
ParseStep Fmp4Parser::parseMedia(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    ParseStep step;
    size_t pos = 0;
    for (;;) {
        const int64_t at = streamOffset + static_cast<int64_t>(pos);
        // A sample that starts beyond this box stays in the list, so a later mdat can still
        // deliver it.
        if (nextSample_ >= samples_.size() || samples_[nextSample_].offset >= mediaEnd_) {
            // This fragment's samples are done: the rest of the media data is of no use. Media
            // data "to the end" ends with the last sample, so a following box is still read.
            state_ = State::TopLevel;
            step.consumedBytes = pos;
            if (!mediaToEnd_ && mediaEnd_ > at)
                step.skipBytes = static_cast<uint64_t>(mediaEnd_ - at);
            return step;
        }
        const Sample& s = samples_[nextSample_];
        // A sample behind the read position can no longer be reached, and one that crosses the
        // box's end would take in bytes of the next box.
        if (s.offset < at || s.offset + static_cast<int64_t>(s.sizeBytes) > mediaEnd_) {
            if (skippedSamples_++ == 0)
                logf("Fmp4Parser: skipping samples that lie outside their media data");
            ++nextSample_;
            continue;
        }
        // A gap, for example another track's data, is skipped; the next call resumes exactly at
        // the sample.
        if (s.offset > at) {
            step.consumedBytes = pos;
            step.skipBytes = static_cast<uint64_t>(s.offset - at);
            return step;
        }
        if (size - pos < s.sizeBytes) {
            step.consumedBytes = pos;
            // Once earlier samples have been consumed, the next call starts at this one. Only a
            // sample already at the front asks for more data, and one above the buffering limit
            // could never be completed.
            if (pos == 0) {
                if (s.sizeBytes > kMaxBufferedBytes)
                    return ParseStep::fail(kStreamErrorInvalidFile);
                step.neededBytes = s.sizeBytes;
            }
            return step;
        }
        // The duration of 0 leaves the frame count to the format.
        out.addPacket(data + pos, s.sizeBytes, 0);
        ++packetsEmitted_;
        // Kept for seek(), which derives the average packet size from it.
        lastSampleEnd_ = s.offset + static_cast<int64_t>(s.sizeBytes);
        pos += s.sizeBytes;
        ++nextSample_;
    }
}

// Tests each offset that has 16 bytes after it, enough for the mfhd check. With 100 bytes and no
// match, 85 are consumed and 15 kept, since a header may begin among them.
ParseStep Fmp4Parser::resync(const uint8_t* data, size_t size) {
    ParseStep step;
    for (size_t i = 0; i + 16 <= size; ++i) {
        if (plausibleHeader(data + i, size - i)) {
            step.consumedBytes = i;
            state_ = State::TopLevel;
            return step;
        }
    }
    // Keep the last bytes: a header may start there.
    step.consumedBytes = size > 15 ? size - 15 : 0;
    if (step.consumedBytes == 0)
        step.neededBytes = 16;
    return step;
}

// Picks the first sound track with a usable AAC configuration and reports it. A later movie box
// replaces the track and drops samples still waiting.
AudioStatus Fmp4Parser::readMovie(const uint8_t* payload, size_t size, ParserOutput& out) {
    const Bytes moov(payload, size);
    std::optional<AudioStreamBasicDescription> format;
    std::vector<uint8_t> cookie;
    uint32_t trackId = 0;
    forEachBox(moov, [&](const Box& trak) {
        if (format || trak.type != fourCC("trak"))
            return;
        const auto hdlr = path(trak.payload, {fourCC("mdia"), fourCC("hdlr")});
        // The handler type follows four bytes of version and flags and four more, hence offset 8.
        if (!hdlr || hdlr->payload.size() < 12 || readBE32(hdlr->payload.data() + 8) != fourCC("soun"))
            return;
        const auto tkhd = child(trak.payload, fourCC("tkhd"));
        const auto stsd =
            path(trak.payload, {fourCC("mdia"), fourCC("minf"), fourCC("stbl"), fourCC("stsd")});
        if (!tkhd || tkhd->payload.size() < 24 || !stsd || stsd->payload.size() < 8)
            return;
        // Version 1 stores two 8-byte times before the track ID (4 + 8 + 8 = 20), version 0 two
        // 4-byte ones (4 + 4 + 4 = 12). The size check above covers both.
        const size_t idAt = tkhd->payload[0] == 1 ? 20 : 12;
        Mp4Parser::Track track;
        ParseError ignored;
        if (mp4::readSampleEntry(stsd->payload, track, ignored) != kAudioOK ||
            (track.format.mFormatID != kFormatMPEG4AAC && track.format.mFormatID != kFormatMPEG4AAC_HE &&
             track.format.mFormatID != kFormatMPEG4AAC_HEv2)) {
            logf("Fmp4Parser: the audio track is not AAC with a usable configuration");
            return;
        }
        AudioStreamBasicDescription f = track.format;
        // A channel count outside the supported range falls back to stereo.
        if (f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > kMaxChannels)
            f.mChannelsPerFrame = 2;
        format = f;
        cookie = std::move(track.cookie);
        trackId = readBE32(tkhd->payload.data() + idAt);
    });
    if (!format) {
        logf("Fmp4Parser: no playable audio track in the movie box");
        return kStreamErrorUnsupportedDataFormat;
    }
    trackId_ = trackId;
    // Cleared first, so a movie without a matching trex box does not inherit the default of an
    // earlier one.
    defaultSampleSize_ = 0;
    if (const auto mvex = child(moov, fourCC("mvex"))) {
        forEachBox(mvex->payload, [&](const Box& trex) {
            if (trex.type == fourCC("trex") && trex.payload.size() >= 24 &&
                readBE32(trex.payload.data() + 4) == trackId_)
                defaultSampleSize_ = readBE32(trex.payload.data() + 16);
        });
    }
    haveMovie_ = true;
    samples_.clear();
    nextSample_ = 0;
    // The cookie before the format: a listener reads it while it handles the format.
    out.setMagicCookie(cookie);
    out.setDataFormat(*format);
    // HE streams are also offered as plain AAC for listeners that ignore the extension: a 48000 Hz
    // format gets a second entry at 24000 Hz with 1024 frames per packet.
    if (format->mFormatID != kFormatMPEG4AAC) {
        AudioFormatListItem items[2];
        items[0].mASBD = *format;
        items[1].mASBD = *format;
        items[1].mASBD.mFormatID = kFormatMPEG4AAC;
        items[1].mASBD.mSampleRate = format->mSampleRate / 2;
        items[1].mASBD.mFramesPerPacket = 1024;
        out.setFormatList(items);
    }
    return kAudioOK;
}

// Lists the samples of the chosen track as offset and size pairs. The old list is dropped first,
// so each fragment replaces the one before it, delivered or not.
AudioStatus Fmp4Parser::readFragment(const uint8_t* payload, size_t size, int64_t moofOffset,
                                     ParserOutput& out) {
    samples_.clear();
    nextSample_ = 0;
    if (!haveMovie_) {
        if (!loggedFragmentBeforeMovie_)
            logf("Fmp4Parser: a movie fragment before the movie box is skipped");
        loggedFragmentBeforeMovie_ = true;
        // Without a movie box the track ID is unknown. Success is returned so the stream can go on
        // to a movie box that comes later.
        return kAudioOK;
    }
    AudioStatus status = kAudioOK;
    forEachBox(Bytes(payload, size), [&](const Box& traf) {
        // The walk goes on after a callback returns, so an earlier error turns the remaining
        // visits into no-ops.
        if (status != kAudioOK || traf.type != fourCC("traf"))
            return;
        const auto tfhd = child(traf.payload, fourCC("tfhd"));
        if (!tfhd || tfhd->payload.size() < 8 || readBE32(tfhd->payload.data() + 4) != trackId_)
            return;
        const uint32_t flags = fullBoxFlags(tfhd->payload);
        size_t at = 8;
        // Reads the next optional field and moves past it. Fields are present only when flagged
        // and follow a fixed order, so unused ones must still be read to reach the default size.
        const auto field = [&](size_t bytes) -> std::optional<uint64_t> {
            if (tfhd->payload.size() < at + bytes)
                return std::nullopt;
            const uint64_t v =
                bytes == 8 ? readBE64(tfhd->payload.data() + at) : readBE32(tfhd->payload.data() + at);
            at += bytes;
            return v;
        };
        // Explicit base offsets count from the start of the stream; otherwise samples are placed
        // from the movie fragment's first byte (CMAF's default-base-is-moof, the usual case).
        int64_t base = moofOffset;
        // The fragment header may override the movie's default size, and a run may override both
        // for each sample.
        uint32_t defaultSize = defaultSampleSize_;
        if (flags & 0x01) {
            const auto v = field(8);
            if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) {
                status = kStreamErrorInvalidFile;
                return;
            }
            base = static_cast<int64_t>(*v);
        }
        if ((flags & 0x02) && !field(4))
            return;
        if ((flags & 0x08) && !field(4))
            return;
        if (flags & 0x10) {
            const auto v = field(4);
            if (!v)
                return;
            defaultSize = static_cast<uint32_t>(*v);
        }
        // Declared outside the run loop because a run without its own data offset continues where
        // the previous run ended.
        int64_t cursor = base;
        forEachBox(traf.payload, [&](const Box& trun) {
            if (status != kAudioOK || trun.type != fourCC("trun") || trun.payload.size() < 8)
                return;
            const Bytes p = trun.payload;
            const uint32_t runFlags = fullBoxFlags(p);
            const uint32_t count = readBE32(p.data() + 4);
            size_t pos = 8;
            if (runFlags & 0x01) {
                if (p.size() < pos + 4)
                    return;
                // The offset is signed and counts from the base, not from the previous run.
                cursor = base + static_cast<int32_t>(readBE32(p.data() + pos));
                pos += 4;
            }
            // Steps over the flags given for the first sample alone.
            if (runFlags & 0x04)
                pos += 4;
            // Each of the bits 0x100 to 0x800 adds one 4-byte field per sample, so run flags 0x301
            // mean 8 bytes each.
            const size_t perSample = 4 * (((runFlags >> 8) & 1) + ((runFlags >> 9) & 1) +
                                          ((runFlags >> 10) & 1) + ((runFlags >> 11) & 1));
            // Everything the loop reads is checked here. Dividing avoids an overflow in count *
            // perSample, and the sample limit bounds the list when samples have no fields and the
            // count is backed by no data.
            if (pos > p.size() || count > kMaxFragmentSamples ||
                samples_.size() + count > kMaxFragmentSamples ||
                (perSample > 0 && (p.size() - pos) / perSample < count)) {
                status = kStreamErrorInvalidFile;
                return;
            }
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t sampleSize = defaultSize;
                size_t q = pos + perSample * i;
                // The duration comes before the size when both are present.
                if (runFlags & 0x100)
                    q += 4;
                if (runFlags & 0x200)
                    sampleSize = readBE32(p.data() + q);
                if (sampleSize == 0 || cursor < 0 || cursor > std::numeric_limits<int64_t>::max() / 2) {
                    status = kStreamErrorInvalidFile;
                    return;
                }
                // Samples lie back to back: sizes 300 and 310 from offset 1000 give {1000, 300}
                // and {1300, 310}.
                samples_.push_back({cursor, sampleSize});
                cursor += sampleSize;
            }
        });
    });
    if (status != kAudioOK) {
        logf("Fmp4Parser: malformed movie fragment at offset %lld", static_cast<long long>(moofOffset));
        // Samples listed before the error are dropped too, so no partial fragment is played.
        samples_.clear();
        return status;
    }
    // Reported once, from the first fragment that lists samples. It stays the origin for the byte
    // estimates in seek().
    if (!dataOffsetReported_ && !samples_.empty()) {
        dataOffset_ = samples_.front().offset;
        out.setDataOffset(dataOffset_);
        out.setReadyToProducePackets();
        dataOffsetReported_ = true;
    }
    return kAudioOK;
}

// Estimates from the average so far: 250 packets between offsets 1000 and 101000 make 400 bytes
// each, so packet 500 lies about 200000 bytes into the data. At least one packet must have been
// delivered.
AudioStatus Fmp4Parser::seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) {
    if (!haveMovie_ || packetsEmitted_ == 0)
        return kStreamErrorDataUnavailable;
    if (packetOffset < 0 || packetOffset > (int64_t{1} << 40))
        return kStreamErrorInvalidPacketOffset;
    // Fragment headers included, so the estimate keeps pace with the stream's bytes.
    const double bytesPerPacket =
        static_cast<double>(lastSampleEnd_ - dataOffset_) / static_cast<double>(packetsEmitted_);
    outDataByteOffset = static_cast<int64_t>(static_cast<double>(packetOffset) * bytesPerPacket);
    outIsEstimated = true;
    // The estimate can land inside a box, so parsing resumes with a search for a header.
    discontinuity();
    return kAudioOK;
}

// The listed offsets belong to the old position. Track, default size and format stay, so playback
// can resume at the next moof without another movie box.
void Fmp4Parser::discontinuity() {
    samples_.clear();
    nextSample_ = 0;
    state_ = State::Resync;
}

} // namespace ondabar::audio
