#include "DecodeHarness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ondabar::audio::test {

std::string fixturePath(const std::string& name) {
    const char* root = std::getenv("ONDABAR_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/fixtures/" + name;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool haveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

std::vector<int16_t> referenceDecode(const std::string& path) {
    // The path comes from the fixture table; quote it for the shell all the same.
    std::string quoted = "'";
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "ffmpeg -v error -nostdin -i " + quoted + " -f s16le -ar 44100 -ac 2 -";
    std::vector<int16_t> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    int16_t buffer[8192];
    size_t n = 0;
    while ((n = std::fread(buffer, sizeof(int16_t), std::size(buffer), pipe)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
    return out;
}

namespace {

// Mono sum, decimated by `step`, as doubles.
std::vector<double> envelope(const std::vector<int16_t>& pcm, size_t step) {
    std::vector<double> out;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2 * step)
        out.push_back(static_cast<double>(pcm[i]) + pcm[i + 1]);
    return out;
}

double correlate(const std::vector<double>& a, const std::vector<double>& b, long lag, size_t begin,
                 size_t count) {
    double sab = 0, saa = 0, sbb = 0, sa = 0, sb = 0;
    size_t n = 0;
    for (size_t i = begin; i < begin + count && i < a.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || static_cast<size_t>(j) >= b.size())
            continue;
        const double x = a[i], y = b[static_cast<size_t>(j)];
        sab += x * y;
        saa += x * x;
        sbb += y * y;
        sa += x;
        sb += y;
        ++n;
    }
    if (n < 2)
        return 0;
    const double cov = sab - sa * sb / static_cast<double>(n);
    const double va = saa - sa * sa / static_cast<double>(n);
    const double vb = sbb - sb * sb / static_cast<double>(n);
    if (va <= 0 || vb <= 0)
        return (va <= 0 && vb <= 0) ? 1.0 : 0.0;
    return cov / std::sqrt(va * vb);
}

} // namespace

PcmMatch comparePcm(const std::vector<int16_t>& reference, const std::vector<int16_t>& ours,
                    long maxLagFrames) {
    PcmMatch best;
    if (reference.size() < 4 || ours.size() < 4)
        return best;
    // Coarse search on a decimated middle window, then a fine search around the best lag.
    constexpr size_t kStep = 4;
    const auto a = envelope(reference, kStep);
    const auto b = envelope(ours, kStep);
    const size_t window = std::min<size_t>(a.size(), 8192);
    const size_t begin = (a.size() - window) / 2;
    double bestValue = -2;
    long coarse = 0;
    for (long lag = -maxLagFrames / static_cast<long>(kStep); lag <= maxLagFrames / static_cast<long>(kStep);
         ++lag) {
        const double c = correlate(a, b, lag, begin, window);
        if (c > bestValue) {
            bestValue = c;
            coarse = lag * static_cast<long>(kStep);
        }
    }
    const auto fa = envelope(reference, 1);
    const auto fb = envelope(ours, 1);
    const size_t fineWindow = std::min<size_t>(fa.size(), 32768);
    const size_t fineBegin = (fa.size() - fineWindow) / 2;
    bestValue = -2;
    for (long lag = coarse - 8; lag <= coarse + 8; ++lag) {
        const double c = correlate(fa, fb, lag, fineBegin, fineWindow);
        if (c > bestValue) {
            bestValue = c;
            best.lagFrames = lag;
        }
    }
    // Both channels over the whole overlap at that lag.
    std::vector<double> ra(reference.begin(), reference.end());
    std::vector<double> rb(ours.begin(), ours.end());
    best.correlation = correlate(ra, rb, best.lagFrames * 2, 0, ra.size());
    const long start = std::max(0L, -best.lagFrames);
    const long end = std::min(static_cast<long>(fa.size()), static_cast<long>(fb.size()) - best.lagFrames);
    best.overlapFrames = end > start ? static_cast<size_t>(end - start) : 0;
    return best;
}

DecodeHarness::DecodeHarness(uint32_t fileTypeHint, uint32_t fillFrames)
    : fillFrames_(fillFrames) {
    AudioFileStream::open(this, &DecodeHarness::onProperty, &DecodeHarness::onPackets, fileTypeHint, stream_);
}

DecodeHarness::~DecodeHarness() = default;

AudioStatus DecodeHarness::feed(const std::vector<uint8_t>& bytes, size_t chunkBytes) {
    for (size_t pos = 0; pos < bytes.size(); pos += chunkBytes) {
        const size_t n = std::min(chunkBytes, bytes.size() - pos);
        if (const AudioStatus s = parse(bytes.data() + pos, n); s != kAudioOK)
            return s;
    }
    return kAudioOK;
}

AudioStatus DecodeHarness::parse(const uint8_t* data, size_t size, uint32_t flags) {
    if (!stream_)
        return kStreamErrorIllegalOperation;
    return stream_->parseBytes(static_cast<uint32_t>(size), data, flags);
}

void DecodeHarness::onProperty(void* self, AudioFileStream* stream, uint32_t id, uint32_t*) {
    auto& h = *static_cast<DecodeHarness*>(self);
    h.propertyEvents.push_back(id);
    if (id == kStreamPropertyDataOffset) {
        h.parsedHeader_ = true;
    } else if (id == kStreamPropertyDataFormat) {
        ++h.dataFormatEvents;
        h.pcmFramesAtFormat.push_back(h.pcm.size() / 2);
        if (h.parsedHeader_ && !h.recreateOnEveryFormat)
            return;
        uint32_t size = sizeof h.format;
        if (stream->getProperty(id, &size, &h.format) == kAudioOK)
            h.makeConverter();
    } else if (id == kStreamPropertyMagicCookieData && h.converter_ && h.recreateOnEveryFormat) {
        h.makeConverter();
    }
}

void DecodeHarness::makeConverter() {
    converter_.reset();
    if (AudioConverter::create(format, canonicalAudioStreamBasicDescription, converter_) != kAudioOK)
        return;
    uint32_t size = 0;
    bool writable = false;
    if (stream_->getPropertyInfo(kStreamPropertyMagicCookieData, &size, &writable) == kAudioOK && size > 0) {
        std::vector<uint8_t> cookie(size);
        if (stream_->getProperty(kStreamPropertyMagicCookieData, &size, cookie.data()) == kAudioOK)
            converter_->setMagicCookie(cookie.data(), size);
    }
}

void DecodeHarness::onPackets(void* self, uint32_t bytes, uint32_t packets, const void* data,
                              const AudioStreamPacketDescription* descriptions) {
    auto& h = *static_cast<DecodeHarness*>(self);
    h.packetCount += packets;
    if (h.recordPackets) {
        const auto* bytesIn = static_cast<const uint8_t*>(data);
        if (descriptions) {
            for (uint32_t i = 0; i < packets; ++i) {
                const auto& d = descriptions[i];
                h.packetBytes.insert(h.packetBytes.end(), bytesIn + d.mStartOffset,
                                     bytesIn + d.mStartOffset + d.mDataByteSize);
                h.packetShapes.emplace_back(d.mDataByteSize, d.mVariableFramesInPacket);
            }
        } else {
            h.packetBytes.insert(h.packetBytes.end(), bytesIn, bytesIn + bytes);
            h.packetShapes.emplace_back(bytes, 0);
        }
    }
    if (!h.parsedHeader_ || !h.converter_)
        return;
    h.convertBatch(bytes, packets, data, descriptions);
}

namespace {
struct Batch {
    const void* data;
    uint32_t bytes;
    uint32_t packets;
    const AudioStreamPacketDescription* descriptions;
    bool done;
};

AudioStatus batchInput(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                       AudioStreamPacketDescription** outDescriptions, void* user) {
    auto& batch = *static_cast<Batch*>(user);
    if (batch.done)
        return 100;
    ioData->mNumberBuffers = 1;
    ioData->mBuffers[0].mNumberChannels = 0;
    ioData->mBuffers[0].mDataByteSize = batch.bytes;
    ioData->mBuffers[0].mData = const_cast<void*>(batch.data);
    if (outDescriptions)
        *outDescriptions = const_cast<AudioStreamPacketDescription*>(batch.descriptions);
    *ioPackets = batch.packets;
    batch.done = true;
    return 0;
}
} // namespace

void DecodeHarness::convertBatch(uint32_t bytes, uint32_t packets, const void* data,
                                 const AudioStreamPacketDescription* descriptions) {
    Batch batch{data, bytes, packets, descriptions, false};
    for (;;) {
        uint32_t frames = fillPattern.empty() ? fillFrames_ : fillPattern[fillIndex_++ % fillPattern.size()];
        scratch_.resize(static_cast<size_t>(frames) * 2);
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0] = {2, frames * 4, scratch_.data()};
        const AudioStatus s = converter_->fillComplexBuffer(batchInput, &batch, &frames, &list, nullptr);
        pcm.insert(pcm.end(), scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(frames) * 2);
        if (s == 100)
            return;
        if (s != kAudioOK) {
            conversionError = s;
            return;
        }
        if (frames == 0 && batch.done)
            return; // should not happen: a full fill is followed by another
    }
}

} // namespace ondabar::audio::test
