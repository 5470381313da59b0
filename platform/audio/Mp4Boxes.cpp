/*
 * Turns the bytes of a movie box into a description of its first playable audio track: format,
 * decoder cookie, packet table and gapless trim. For a sound track, readAudioTrack runs
 * readSampleEntry, then readSampleTable, then looks for gapless data in the iTunSMPB comment and,
 * failing that, in the edit list. The order matters: the packet table needs the sample rate, and
 * the edit list needs the finished packet table. Box lookups give spans into the caller's bytes,
 * which must outlive them. Failures return a status and leave a reason and position in a
 * ParseError.
 */
#include "platform/audio/Mp4Boxes.h"

#include "platform/audio/ConverterCookies.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

namespace ondabar::audio::mp4 {

// Finds the first direct child of this type; it does not descend. The callback has no way to end
// the walk, so the `found` test is what keeps a later duplicate from replacing the first match.
std::optional<Box> child(std::span<const uint8_t> data, uint32_t type) {
    std::optional<Box> found;
    forEachBox(data, [&](const Box& b) {
        if (!found && b.type == type)
            found = b;
    });
    return found;
}

// Follows one type per level, the first inside `data` and each next one inside the payload of the
// box just found. It takes the first match at each level and does not go back to try a sibling. An
// empty list gives no box.
std::optional<Box> path(std::span<const uint8_t> data, std::initializer_list<uint32_t> types) {
    std::optional<Box> at;
    for (const uint32_t type : types) {
        at = child(at ? at->payload : data, type);
        if (!at)
            return std::nullopt;
    }
    return at;
}

std::optional<Box> path(std::span<const uint8_t> data, std::initializer_list<const char*> types) {
    std::optional<Box> at;
    for (const char* type : types) {
        // The four characters are packed big-endian to match how box types are stored, so "mdia"
        // becomes 0x6D646961. Each string must hold at least four characters.
        at = child(at ? at->payload : data, readBE32(reinterpret_cast<const uint8_t*>(type)));
        if (!at)
            return std::nullopt;
    }
    return at;
}

namespace {

// Sample tables larger than this are refused rather than allocated.
constexpr uint64_t kMaxSamples = 1u << 24;

// Records why and where reading failed, and returns `status`.
AudioStatus failed(ParseError& error, AudioStatus status, const char* reason, const uint8_t* at) {
    error = {reason, at};
    return status;
}

// Reads bits MSB first (for the AudioSpecificConfig).
struct BitReader {
    std::span<const uint8_t> data;
    size_t bit = 0;
    uint32_t read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) {
            const size_t byte = bit / 8;
            // Bits past the end read as 0, so a truncated configuration yields values for the
            // caller to judge instead of a read outside the span.
            const uint32_t b = byte < data.size() ? (data[byte] >> (7 - bit % 8)) & 1 : 0;
            v = (v << 1) | b;
        }
        return v;
    }
};

constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// Object type, output rate and channels from an AudioSpecificConfig.
bool readAudioSpecificConfig(std::span<const uint8_t> asc, AudioStreamBasicDescription& f) {
    if (asc.size() < 2)
        return false;
    BitReader r{asc};
    auto objectType = [&] {
        uint32_t t = r.read(5);
        // 31 is an escape: six more bits follow and count from 32.
        return t == 31 ? 32 + r.read(6) : t;
    };
    auto rate = [&]() -> uint32_t {
        const uint32_t index = r.read(4);
        // Index 15 means that the rate itself follows in 24 bits. The reserved indexes 13 and 14
        // become 0, which the check below rejects.
        return index == 15 ? r.read(24) : index < 13 ? kAacRates[index] : 0;
    };
    const uint32_t type = objectType();
    uint32_t sampleRate = rate();
    const uint32_t channelConfig = r.read(4);
    f.mFormatID = kFormatMPEG4AAC;
    f.mFramesPerPacket = 1024;
    // Types 5 and 29 announce spectral band replication, which doubles the rate and the frames of
    // a packet, hence 2048 instead of 1024. The first rate read was that of the core, and the
    // extension's follows the channel configuration.
    if (type == 5 || type == 29) {
        sampleRate = rate(); // the extension's rate is the output rate
        f.mFormatID = type == 5 ? kFormatMPEG4AAC_HE : kFormatMPEG4AAC_HEv2;
        f.mFramesPerPacket = 2048;
        f.mFormatFlags = 2;
    } else {
        f.mFormatFlags = type;
    }
    if (sampleRate == 0 || sampleRate > kMaxSampleRate ||
        (type != 1 && type != 2 && type != 3 && type != 4 && type != 5 && type != 29))
        return false;
    f.mSampleRate = sampleRate;
    // Configuration 7 means eight channels (7.1). For 0 and for values above 7 the count from the
    // sample entry stands.
    if (channelConfig >= 1 && channelConfig <= 6)
        f.mChannelsPerFrame = channelConfig;
    else if (channelConfig == 7)
        f.mChannelsPerFrame = 8;
    return true;
}

// Builds the packet table from stsz/stz2, stco/co64, stsc and stts.
AudioStatus readSampleTable(std::span<const uint8_t> stbl, Mp4Parser::Track& t, ParseError& error) {
    // If a table comes in both forms, stsz wins over stz2 and co64 over stco. stts may be missing,
    // as the loop below then falls back on the format's packet length.
    const auto stsz = child(stbl, "stsz");
    const auto stz2 = child(stbl, "stz2");
    auto stco = child(stbl, "stco");
    const auto co64 = child(stbl, "co64");
    const auto stsc = child(stbl, "stsc");
    const auto stts = child(stbl, "stts");
    if ((!stsz && !stz2) || (!stco && !co64) || !stsc)
        return failed(error, kStreamErrorInvalidFile,
                      "a sample table without sizes, chunk offsets or chunk runs", stbl.data());

    // Sample sizes.
    std::vector<uint32_t> sizes;
    if (stsz) {
        const auto p = stsz->payload;
        if (p.size() < 12)
            return failed(error, kStreamErrorInvalidFile, "a sample size box too small", p.data());
        const uint32_t constant = readBE32(p.data() + 4);
        const uint64_t count = readBE32(p.data() + 8);
        // A constant size needs no list in the box, so the box's length says nothing about the
        // count and kMaxSamples alone bounds the allocation. With a constant of 0 the listed sizes
        // must also fit in the payload.
        if (count > kMaxSamples || (constant == 0 && (p.size() - 12) / 4 < count))
            return failed(error, kStreamErrorInvalidFile,
                          "a sample size box that claims more samples than it holds", p.data() + 8);
        sizes.resize(static_cast<size_t>(count), constant);
        if (constant == 0)
            for (size_t i = 0; i < count; ++i)
                sizes[i] = readBE32(p.data() + 12 + 4 * i);
    } else {
        const auto p = stz2->payload;
        if (p.size() < 12)
            return failed(error, kStreamErrorInvalidFile, "a compact sample size box too small", p.data());
        const uint8_t field = p[7];
        const uint64_t count = readBE32(p.data() + 8);
        // The field width is tested before it is used as a divisor. Three bytes of 4-bit fields
        // can hold 3 * 8 / 4 = 6 sizes.
        if (count > kMaxSamples || (field != 4 && field != 8 && field != 16) ||
            (p.size() - 12) * 8 / field < count)
            return failed(error, kStreamErrorInvalidFile,
                          "a compact sample size box that does not hold its count", p.data() + 7);
        sizes.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* q = p.data() + 12;
            // With 4-bit fields the even sample is in the high half of the byte: 0x5A holds the
            // sizes 5 and 10.
            sizes[i] = field == 16  ? readBE16(q + 2 * i)
                       : field == 8 ? q[i]
                                    : (q[i / 2] >> (i % 2 ? 0 : 4)) & 0xF;
        }
    }

    // Chunk offsets.
    std::vector<int64_t> chunks;
    {
        const auto p = (co64 ? co64 : stco)->payload;
        const size_t width = co64 ? 8 : 4;
        if (p.size() < 8)
            return failed(error, kStreamErrorInvalidFile, "a chunk offset box too small", p.data());
        const uint64_t count = readBE32(p.data() + 4);
        if ((p.size() - 8) / width < count)
            return failed(error, kStreamErrorInvalidFile,
                          "a chunk offset box that claims more chunks than it holds", p.data() + 4);
        chunks.resize(static_cast<size_t>(count));
        // Clearing the top bit keeps a 64-bit offset from turning negative in the signed type.
        for (size_t i = 0; i < count; ++i)
            chunks[i] = co64 ? static_cast<int64_t>(readBE64(p.data() + 8 + 8 * i) & 0x7FFFFFFFFFFFFFFF)
                             : static_cast<int64_t>(readBE32(p.data() + 8 + 4 * i));
    }

    // Samples per chunk: runs of (first chunk, samples per chunk).
    const auto sc = stsc->payload;
    if (sc.size() < 8)
        return failed(error, kStreamErrorInvalidFile, "a sample-to-chunk box too small", sc.data());
    const uint64_t runs = readBE32(sc.data() + 4);
    if ((sc.size() - 8) / 12 < runs || runs == 0)
        return failed(error, kStreamErrorInvalidFile, "a sample-to-chunk box without the runs it claims",
                      sc.data() + 4);

    // Durations: runs of (count, delta) in the media timescale.
    std::vector<std::pair<uint32_t, uint32_t>> durations;
    if (stts && stts->payload.size() >= 8) {
        const auto p = stts->payload;
        // The run count is cut to what the box holds instead of failing, because durations are not
        // needed to locate the samples.
        const uint64_t n = std::min<uint64_t>(readBE32(p.data() + 4), (p.size() - 8) / 8);
        for (size_t i = 0; i < n; ++i)
            durations.emplace_back(readBE32(p.data() + 8 + 8 * i), readBE32(p.data() + 12 + 8 * i));
    }
    // Converts media timescale units into frames at the output rate. An HE-AAC track with a
    // timescale of 22050 and a rate of 44100 has a factor of 2, so a delta of 1024 becomes 2048
    // frames.
    const double frameScale =
        t.mediaTimescale > 0 && t.format.mSampleRate > 0 ? t.format.mSampleRate / t.mediaTimescale : 1.0;

    t.samples.clear();
    t.samples.reserve(sizes.size());
    size_t sample = 0;
    size_t durationRun = 0;
    uint32_t durationLeft = durations.empty() ? 0 : durations[0].first;
    uint32_t lastDelta = t.format.mFramesPerPacket;
    // Expands the runs into one entry per sample while the duration runs advance alongside. Chunk
    // numbers start at 1: with three chunks, the runs (1, 4 samples) and (3, 2 samples) put 4
    // samples in chunks 1 and 2 and 2 in chunk 3. Sizes beyond what the chunks hold are dropped.
    for (size_t run = 0; run < runs && sample < sizes.size(); ++run) {
        const uint8_t* e = sc.data() + 8 + 12 * run;
        const uint64_t first = readBE32(e);
        const uint64_t perChunk = readBE32(e + 4);
        // A run lasts until the first chunk of the next one, read from the following 12-byte
        // entry; the last run goes up to and including the final chunk.
        const uint64_t end = run + 1 < runs ? readBE32(e + 12) : chunks.size() + 1;
        if (first == 0 || end < first)
            return failed(error, kStreamErrorInvalidFile, "sample-to-chunk runs out of order", e);
        // The limits on chunk and sample also hold back a run that claims more than the file
        // declares, so `chunks` and `sizes` are not read past their ends.
        for (uint64_t chunk = first; chunk < end && chunk <= chunks.size() && sample < sizes.size();
             ++chunk) {
            int64_t offset = chunks[static_cast<size_t>(chunk - 1)];
            for (uint64_t k = 0; k < perChunk && sample < sizes.size(); ++k, ++sample) {
                // A loop rather than a single step, because runs with a count of 0 must be skipped
                // before the decrement below, which would otherwise wrap.
                while (durationRun < durations.size() && durationLeft == 0) {
                    if (++durationRun < durations.size())
                        durationLeft = durations[durationRun].first;
                }
                if (durationRun < durations.size()) {
                    lastDelta = durations[durationRun].second;
                    --durationLeft;
                }
                // Once the duration runs are used up, lastDelta keeps the last value and applies
                // to the remaining samples.
                const auto frames = static_cast<uint32_t>(std::lround(lastDelta * frameScale));
                t.samples.push_back({offset, sizes[sample], frames});
                // The samples of a chunk lie back to back, so an offset is the chunk's start plus
                // the sizes before it.
                offset += sizes[sample];
            }
        }
    }
    if (t.samples.empty())
        return failed(error, kStreamErrorInvalidFile, "a sample table without samples", stbl.data());
    // The last sample is left out of the comparison, so a shorter final packet does not mark the
    // whole track as variable.
    for (size_t i = 0; i + 1 < t.samples.size(); ++i) {
        if (t.samples[i].frames != t.samples[0].frames)
            t.framesVary = true;
    }
    // With a uniform length the table overrides the packet length from the codec configuration,
    // unless its value is 0.
    if (!t.framesVary)
        t.format.mFramesPerPacket = t.samples[0].frames ? t.samples[0].frames : t.format.mFramesPerPacket;
    return kAudioOK;
}

// Gapless information from an "iTunSMPB" comment: " 00000000 PRIMING REMAINDER VALID ...".
bool readITunSmpb(std::span<const uint8_t> moov, StreamPacketTableInfo& info) {
    const auto ilst = path(moov, {"udta", "meta"});
    if (!ilst || ilst->payload.size() < 4)
        return false;
    bool found = false;
    // The payload of meta starts with four bytes of version and flags, which have to be skipped
    // before its child boxes.
    const auto list = child(ilst->payload.subspan(4), "ilst");
    if (!list)
        return false;
    forEachBox(list->payload, [&](const Box& item) {
        if (found || item.type != fourCC("----"))
            return;
        const auto name = child(item.payload, "name");
        const auto data = child(item.payload, "data");
        // The name payload has four bytes of version and flags before the 8-character key, hence
        // at least 12. The data payload has eight bytes before its text.
        if (!name || !data || name->payload.size() < 12 || data->payload.size() < 8)
            return;
        const std::string key(reinterpret_cast<const char*>(name->payload.data() + 4),
                              name->payload.size() - 4);
        if (key != "iTunSMPB")
            return;
        // The copy supplies the terminating zero that sscanf needs, which the box does not have.
        const std::string text(reinterpret_cast<const char*>(data->payload.data() + 8),
                               data->payload.size() - 8);
        unsigned zero = 0, priming = 0, remainder = 0;
        unsigned long long valid = 0;
        // `info` is written only if all four hexadecimal fields are read, so a failed attempt
        // leaves it clean for readEditList. The first field is skipped; "00000840 000001CA" then
        // means a priming of 2112 and a remainder of 458 frames.
        if (std::sscanf(text.c_str(), "%x %x %x %llx", &zero, &priming, &remainder, &valid) == 4) {
            info.primingFrames = static_cast<int32_t>(priming);
            info.remainderFrames = static_cast<int32_t>(remainder);
            info.validFrames = static_cast<int64_t>(valid);
            found = true;
        }
    });
    return found;
}

// Gapless information from the edit list: the first non-empty edit's media time is the priming.
bool readEditList(std::span<const uint8_t> trak, uint32_t movieTimescale, Mp4Parser::Track& t) {
    const auto elst = path(trak, {"edts", "elst"});
    if (!elst || elst->payload.size() < 8 || movieTimescale == 0 || t.mediaTimescale == 0)
        return false;
    const auto p = elst->payload;
    const bool wide = p[0] == 1;
    // An entry is a duration, a media time and four bytes of rate: 8 + 8 + 4 in version 1, 4 + 4 +
    // 4 otherwise.
    const size_t entryBytes = wide ? 20 : 12;
    const uint64_t count = std::min<uint64_t>(readBE32(p.data() + 4), (p.size() - 8) / entryBytes);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = p.data() + 8 + entryBytes * i;
        const uint64_t duration = wide ? readBE64(e) : readBE32(e);
        const int64_t mediaTime =
            wide ? static_cast<int64_t>(readBE64(e + 8)) : static_cast<int32_t>(readBE32(e + 4));
        if (mediaTime < 0)
            continue; // an empty edit
        const double toFrames = t.format.mSampleRate / t.mediaTimescale;
        uint64_t total = 0;
        for (const auto& s : t.samples)
            total += s.frames;
        // The two fields use different clocks: media time counts in the track's timescale,
        // duration in the movie's. At 44100 Hz with timescales of 44100 and 1000, a media time of
        // 2112 and a duration of 1000 give 2112 priming and 44100 valid frames. Out of 46 packets
        // of 1024, 47104 - 2112 - 44100 = 892 remain.
        const auto priming = static_cast<int64_t>(std::llround(static_cast<double>(mediaTime) * toFrames));
        const auto valid = static_cast<int64_t>(
            std::llround(static_cast<double>(duration) * t.format.mSampleRate / movieTimescale));
        // An edit that reaches past the packets is refused, which also keeps the remainder below
        // from being negative. `t.gapless` is not touched in that case.
        if (priming < 0 || priming > INT32_MAX || valid <= 0 ||
            static_cast<uint64_t>(priming + valid) > total)
            return false;
        t.gapless.primingFrames = static_cast<int32_t>(priming);
        t.gapless.validFrames = valid;
        t.gapless.remainderFrames =
            static_cast<int32_t>(std::min<int64_t>(INT32_MAX, static_cast<int64_t>(total) - priming - valid));
        return true;
    }
    return false;
}

} // namespace

// Fills the format and the cookie from the first entry; further entries are ignored. On failure
// `t` may be partly filled, which is why readAudioTrack works on a local track.
AudioStatus readSampleEntry(std::span<const uint8_t> stsd, Mp4Parser::Track& t, ParseError& error) {
    if (stsd.size() < 8 || readBE32(stsd.data() + 4) == 0)
        return failed(error, kStreamErrorInvalidFile, "a sample description box without entries",
                      stsd.data());
    std::optional<Box> entry;
    forEachBox(stsd.subspan(8), [&](const Box& b) {
        if (!entry)
            entry = b;
    });
    if (!entry || entry->payload.size() < 28)
        return failed(error, kStreamErrorInvalidFile, "a sample entry too small", stsd.data() + 8);
    const auto p = entry->payload;
    const uint16_t version = readBE16(p.data() + 8);
    const uint16_t channels = readBE16(p.data() + 16);
    // The rate is 16.16 fixed point, and the upper half holds the whole hertz.
    const uint32_t rate = readBE32(p.data() + 24) >> 16;
    // QuickTime's versions 1 and 2 put 16 and 36 more bytes between the 28 fixed ones and the
    // child boxes.
    const size_t childrenAt = version == 1 ? 44 : version == 2 ? 64 : 28;
    if (p.size() < childrenAt)
        return failed(error, kStreamErrorInvalidFile, "a sample entry too small for its version", p.data());
    auto children = p.subspan(childrenAt);
    if (auto wave = child(children, "wave"))
        children = wave->payload; // QuickTime puts the decoder boxes in a wave box
    AudioStreamBasicDescription& f = t.format;
    f = {};
    f.mSampleRate = rate;
    f.mChannelsPerFrame = channels;
    if (entry->type == fourCC("mp4a")) {
        const auto esds = child(children, "esds");
        if (!esds)
            return failed(error, kStreamErrorUnsupportedDataFormat, "an AAC sample entry without an esds box",
                          p.data());
        auto asc = decoderConfigFromCookie(kFormatMPEG4AAC, esds->payload);
        // The configuration replaces the rate from the sample entry, and the channel count too
        // where it names one.
        if (!asc || !readAudioSpecificConfig(*asc, f))
            return failed(error, kStreamErrorUnsupportedDataFormat,
                          "an esds box without a usable AAC configuration", esds->payload.data());
        if (f.mChannelsPerFrame == 0)
            f.mChannelsPerFrame = channels ? channels : 2;
        // The cookie is the bare AudioSpecificConfig, not the esds box around it. The move comes
        // last, after the configuration has been read.
        t.cookie = std::move(*asc);
        return kAudioOK;
    }
    if (entry->type == fourCC("alac")) {
        const auto alac = child(children, "alac");
        if (!alac || alac->payload.size() < 28)
            return failed(error, kStreamErrorUnsupportedDataFormat,
                          "an ALAC sample entry without its configuration", p.data());
        const uint8_t* c = alac->payload.data() + 4; // after version and flags
        t.cookie.assign(c, c + 24);
        const uint8_t bitDepth = c[5];
        f.mFormatID = kFormatALAC;
        // The flags carry the source bit depth as a code from 1 to 4. Another depth gives 0, which
        // the check below turns into an error.
        f.mFormatFlags = bitDepth == 16   ? 1
                         : bitDepth == 20 ? 2
                         : bitDepth == 24 ? 3
                         : bitDepth == 32 ? 4
                                          : 0;
        f.mFramesPerPacket = readBE32(c);
        // The ALAC configuration, not the sample entry, decides the channel count and the rate.
        f.mChannelsPerFrame = c[9];
        f.mSampleRate = readBE32(c + 20);
        if (f.mFramesPerPacket == 0 || f.mChannelsPerFrame == 0 || f.mSampleRate <= 0 || f.mFormatFlags == 0)
            return failed(error, kStreamErrorUnsupportedDataFormat, "an unusable ALAC configuration", c);
        return kAudioOK;
    }
    return failed(error, kStreamErrorUnsupportedDataFormat, "a sample entry that is not AAC or ALAC",
                  stsd.data() + 8);
}

AudioStatus readAudioTrack(std::span<const uint8_t> moov, Mp4Parser::Track& track) {
    ParseError ignored;
    return readAudioTrack(moov, track, ignored);
}

// Takes the first sound track that reads without error. A sound track that fails does not end the
// search; its status and reason stand only until a later one fails or succeeds. `track` is
// assigned on success alone, so a caller's value survives a failure.
AudioStatus readAudioTrack(std::span<const uint8_t> moov, Mp4Parser::Track& track, ParseError& error) {
    uint32_t movieTimescale = 0;
    if (const auto mvhd = child(moov, "mvhd"); mvhd && mvhd->payload.size() >= 20)
        movieTimescale = readBE32(mvhd->payload.data() + (mvhd->payload[0] == 1 ? 20 : 12));
    AudioStatus result = failed(error, kStreamErrorUnsupportedDataFormat,
                                "no playable audio track in the movie box", moov.data());
    bool done = false;
    forEachBox(moov, [&](const Box& trak) {
        if (done || trak.type != fourCC("trak"))
            return;
        const auto hdlr = path(trak.payload, {"mdia", "hdlr"});
        if (!hdlr || hdlr->payload.size() < 12 || readBE32(hdlr->payload.data() + 8) != fourCC("soun"))
            return;
        const auto mdhd = path(trak.payload, {"mdia", "mdhd"});
        const auto stbl = path(trak.payload, {"mdia", "minf", "stbl"});
        if (!mdhd || !stbl || mdhd->payload.size() < 24)
            return;
        Mp4Parser::Track t;
        // Version 1 stores the two dates before the timescale in 64 bits each: 4 + 8 + 8 = 20,
        // against 4 + 4 + 4 = 12 in version 0.
        t.mediaTimescale = readBE32(mdhd->payload.data() + (mdhd->payload[0] == 1 ? 20 : 12));
        const auto stsd = child(stbl->payload, "stsd");
        if (!stsd)
            return;
        // The sample entry must be read first, since readSampleTable scales durations by its rate
        // and falls back on its packet length.
        AudioStatus status = readSampleEntry(stsd->payload, t, error);
        if (status == kAudioOK)
            status = readSampleTable(stbl->payload, t, error);
        if (status != kAudioOK) {
            result = status;
            return;
        }
        // The comment is preferred because it states priming, remainder and length in frames; the
        // edit list needs conversion and the sum of the packets just read. A movie timescale left
        // at 0 makes the edit list fail, and the track then plays without trim.
        t.hasGapless = readITunSmpb(moov, t.gapless) || readEditList(trak.payload, movieTimescale, t);
        track = std::move(t);
        result = kAudioOK;
        // Clears the reason left by an earlier track or by the default above, so that a successful
        // result carries none.
        error = {};
        done = true;
    });
    return result;
}

} // namespace ondabar::audio::mp4
