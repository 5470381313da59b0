#include "platform/audio/AudioConverter.h"

#include "platform/Log.h"
#include "platform/audio/ConverterCookies.h"
#include "platform/audio/PcmInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace ondabar::audio {
namespace {

constexpr uint32_t kOutputChannels = 2;
constexpr int kOutputRate = 44100;
// Linear PCM is converted in slices of at most this many frames, so the float scratch stays small.
constexpr size_t kPcmSliceFrames = 4096;

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

AVCodecID codecIdFor(uint32_t formatId) {
    switch (formatId) {
    case kFormatMPEGLayer1:
        return AV_CODEC_ID_MP1;
    case kFormatMPEGLayer2:
        return AV_CODEC_ID_MP2;
    case kFormatMPEGLayer3:
        return AV_CODEC_ID_MP3;
    case kFormatMPEG4AAC:
    case kFormatMPEG4AAC_HE:
    case kFormatMPEG4AAC_HEv2:
        return AV_CODEC_ID_AAC;
    case kFormatAC3:
        return AV_CODEC_ID_AC3;
    case kFormatALAC:
        return AV_CODEC_ID_ALAC;
    case kFormatFLAC:
        return AV_CODEC_ID_FLAC;
    case kFormatOpus:
        return AV_CODEC_ID_OPUS;
    case kFormatVorbis:
        return AV_CODEC_ID_VORBIS;
    default:
        return AV_CODEC_ID_NONE;
    }
}

bool isCanonicalOutput(const AudioStreamBasicDescription& d) {
    return d.mSampleRate == 44100.0 && d.mFormatID == kFormatLinearPCM &&
           (d.mFormatFlags & (kFormatFlagIsFloat | kFormatFlagIsBigEndian | kFormatFlagIsNonInterleaved)) ==
               0 &&
           (d.mFormatFlags & kFormatFlagIsSignedInteger) != 0 && d.mBitsPerChannel == 16 &&
           d.mChannelsPerFrame == 2 && d.mBytesPerFrame == 4 && d.mFramesPerPacket == 1 &&
           d.mBytesPerPacket == 4;
}

std::string formatName(uint32_t id) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((id >> (24 - 8 * i)) & 0xFF);
        s[static_cast<size_t>(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

} // namespace

struct AudioConverter::Impl {
    AudioStreamBasicDescription source{};
    std::optional<PcmLayout> pcm; // set for linear PCM sources
    const AVCodec* codec = nullptr;
    std::vector<uint8_t> decoderConfig;
    bool hasCookie = false;

    std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder;
    bool decoderFailed = false; // opening failed; retried after a new cookie or a reset
    std::unique_ptr<AVCodecParserContext, ParserDeleter> frameSync;
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};

    std::unique_ptr<SwrContext, SwrDeleter> resampler;
    int resamplerFormat = -1;
    int resamplerRate = 0;
    AVChannelLayout resamplerLayout{};

    // Converted frames that did not fit the caller's buffer: interleaved s16, from pendingStart.
    std::vector<int16_t> pending;
    size_t pendingStartFrames = 0;
    size_t pendingFrames = 0;

    // The input in hand: bytes from the procedure (or our copy of what was left of them).
    const uint8_t* inBytes = nullptr;
    size_t inSizeBytes = 0;
    const AudioStreamPacketDescription* inDescriptions = nullptr;
    size_t inPacketCount = 0;
    size_t nextPacket = 0;     // with descriptions
    size_t inCursorBytes = 0;  // without descriptions (constant-size packets, PCM, frame sync)
    bool inputIsOwned = false; // the input lives in ownedBytes/ownedDescriptions
    std::vector<uint8_t> ownedBytes;
    std::vector<AudioStreamPacketDescription> ownedDescriptions;

    std::vector<float> pcmScratch;
    std::vector<std::vector<uint8_t>> inBandHeaders;

    // The caller's buffer during a fill.
    int16_t* out = nullptr;
    size_t outCapacityFrames = 0;
    size_t outFrames = 0;

    uint64_t skippedPackets = 0;
    uint32_t badPacketRun = 0;

    ~Impl() { av_channel_layout_uninit(&resamplerLayout); }

    bool hasInput() const {
        if (!inBytes)
            return false;
        if (inDescriptions)
            return nextPacket < inPacketCount;
        return inCursorBytes < inSizeBytes;
    }

    void clearInput() {
        inBytes = nullptr;
        inSizeBytes = 0;
        inDescriptions = nullptr;
        inPacketCount = nextPacket = inCursorBytes = 0;
        inputIsOwned = false;
    }

    // Copies what is left of the procedure's input, which is valid only until the fill returns.
    void holdInput() {
        if (!hasInput()) {
            clearInput();
            return;
        }
        if (inputIsOwned)
            return;
        if (!inDescriptions) {
            ownedBytes.assign(inBytes + inCursorBytes, inBytes + inSizeBytes);
            inBytes = ownedBytes.data();
            inSizeBytes = ownedBytes.size();
            inCursorBytes = 0;
            inputIsOwned = true;
            return;
        }
        size_t first = inSizeBytes;
        size_t last = 0;
        for (size_t i = nextPacket; i < inPacketCount; ++i) {
            const auto& d = inDescriptions[i];
            if (!packetInBounds(d))
                continue;
            first = std::min(first, static_cast<size_t>(d.mStartOffset));
            last = std::max(last, static_cast<size_t>(d.mStartOffset) + d.mDataByteSize);
        }
        if (first >= last) {
            clearInput();
            return;
        }
        ownedBytes.assign(inBytes + first, inBytes + last);
        ownedDescriptions.clear();
        for (size_t i = nextPacket; i < inPacketCount; ++i) {
            auto d = inDescriptions[i];
            if (!packetInBounds(d))
                continue;
            d.mStartOffset -= static_cast<int64_t>(first);
            ownedDescriptions.push_back(d);
        }
        inBytes = ownedBytes.data();
        inSizeBytes = ownedBytes.size();
        inDescriptions = ownedDescriptions.data();
        inPacketCount = ownedDescriptions.size();
        nextPacket = 0;
        inputIsOwned = true;
    }

    bool packetInBounds(const AudioStreamPacketDescription& d) const {
        return d.mStartOffset >= 0 && static_cast<uint64_t>(d.mStartOffset) <= inSizeBytes &&
               d.mDataByteSize <= inSizeBytes - static_cast<size_t>(d.mStartOffset);
    }

    void dropPending() { pendingStartFrames = pendingFrames = 0; }

    void drainPending() {
        const size_t n = std::min(pendingFrames, outCapacityFrames - outFrames);
        if (n == 0)
            return;
        std::memcpy(out + outFrames * kOutputChannels, pending.data() + pendingStartFrames * kOutputChannels,
                    n * kOutputChannels * sizeof(int16_t));
        outFrames += n;
        pendingStartFrames += n;
        pendingFrames -= n;
        if (pendingFrames == 0)
            pendingStartFrames = 0;
    }

    AudioStatus configureResampler(int format, int rate, const AVChannelLayout& layoutIn) {
        AVChannelLayout layout{};
        if (layoutIn.order == AV_CHANNEL_ORDER_NATIVE)
            av_channel_layout_copy(&layout, &layoutIn);
        else
            av_channel_layout_default(&layout, layoutIn.nb_channels);
        if (resampler && format == resamplerFormat && rate == resamplerRate &&
            av_channel_layout_compare(&layout, &resamplerLayout) == 0) {
            av_channel_layout_uninit(&layout);
            return kAudioOK;
        }
        resampler.reset();
        av_channel_layout_uninit(&resamplerLayout);
        resamplerLayout = layout;
        resamplerFormat = format;
        resamplerRate = rate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, kOutputRate, &resamplerLayout,
                                static_cast<AVSampleFormat>(format), rate, 0, nullptr) < 0 ||
            !raw) {
            swr_free(&raw);
            return kConverterDecodeFailedStatus;
        }
        std::unique_ptr<SwrContext, SwrDeleter> owner(raw);
        if (resamplerLayout.nb_channels == 1) {
            // Mono goes to both sides at full level.
            const double matrix[2] = {1.0, 1.0};
            swr_set_matrix(raw, matrix, 1);
        }
        if (swr_init(raw) < 0) {
            logf("AudioConverter: cannot convert %d channels at %d Hz", resamplerLayout.nb_channels, rate);
            return kConverterDecodeFailedStatus;
        }
        resampler = std::move(owner);
        return kAudioOK;
    }

    // Converts `count` input frames (null planes flush the resampler) into the caller's buffer,
    // or, when they may not fit, into the held-over PCM from which the caller's buffer is topped up.
    AudioStatus convert(const uint8_t** planes, int count) {
        const int bound = swr_get_out_samples(resampler.get(), count);
        if (bound < 0)
            return kConverterDecodeFailedStatus;
        const size_t room = outCapacityFrames - outFrames;
        if (pendingFrames == 0 && static_cast<size_t>(bound) <= room) {
            auto* dst = reinterpret_cast<uint8_t*>(out + outFrames * kOutputChannels);
            const int n = swr_convert(resampler.get(), &dst, static_cast<int>(room), planes, count);
            if (n < 0)
                return kConverterDecodeFailedStatus;
            outFrames += static_cast<size_t>(n);
            return kAudioOK;
        }
        const size_t end = pendingStartFrames + pendingFrames;
        if (pending.size() < (end + static_cast<size_t>(bound)) * kOutputChannels)
            pending.resize((end + static_cast<size_t>(bound)) * kOutputChannels);
        auto* dst = reinterpret_cast<uint8_t*>(pending.data() + end * kOutputChannels);
        const int n = swr_convert(resampler.get(), &dst, bound, planes, count);
        if (n < 0)
            return kConverterDecodeFailedStatus;
        pendingFrames += static_cast<size_t>(n);
        drainPending();
        return kAudioOK;
    }

    AudioStatus openDecoder(const uint8_t* firstPacket, size_t firstPacketBytes) {
        if (decoder)
            return kAudioOK;
        if (decoderFailed)
            return kConverterDecoderUnusableStatus;
        std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(codec));
        if (!ctx)
            return kConverterDecoderUnusableStatus;
        if (source.mSampleRate >= 1.0 && source.mSampleRate <= 1'000'000.0)
            ctx->sample_rate = static_cast<int>(source.mSampleRate);
        if (source.mChannelsPerFrame >= 1 && source.mChannelsPerFrame <= 64)
            av_channel_layout_default(&ctx->ch_layout, static_cast<int>(source.mChannelsPerFrame));
        ctx->thread_count = 1;
        std::vector<uint8_t> config = decoderConfig;
        const bool isAdts =
            firstPacketBytes >= 2 && firstPacket[0] == 0xFF && (firstPacket[1] & 0xF6) == 0xF0;
        if (config.empty() && codec->id == AV_CODEC_ID_AAC && !isAdts)
            config = aacConfigFromFormat(source);
        if (!config.empty()) {
            ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx->extradata)
                return kConverterDecoderUnusableStatus;
            std::memcpy(ctx->extradata, config.data(), config.size());
            ctx->extradata_size = static_cast<int>(config.size());
        }
        if (const int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(r, text, sizeof text);
            logf("AudioConverter: cannot open the %s decoder for \"%s\": %s", codec->name,
                 formatName(source.mFormatID), text);
            decoderFailed = true;
            return kConverterDecoderUnusableStatus;
        }
        decoder = std::move(ctx);
        return kAudioOK;
    }

    void noteBadPacket(int error) {
        ++skippedPackets;
        if (badPacketRun++ == 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(error, text, sizeof text);
            logf("AudioConverter: skipping undecodable %s packet: %s", codec->name, text);
        }
    }

    AudioStatus receiveFrames() {
        for (;;) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return kAudioOK;
            if (r < 0) {
                noteBadPacket(r);
                return kAudioOK;
            }
            AudioStatus status = configureResampler(frame->format, frame->sample_rate, frame->ch_layout);
            if (status == kAudioOK)
                status = convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame.get());
            if (status != kAudioOK)
                return status;
        }
    }

    // Switches to a configuration found in the packets (a chained Ogg stream's headers).
    void applyInBandConfig(std::vector<uint8_t> config) {
        if (config == decoderConfig)
            return;
        decoderConfig = std::move(config);
        decoder.reset(); // opens again with the new configuration at the next packet
        decoderFailed = false;
    }

    // Header packets in the data (Ogg streams repeat them in-band when a chained stream begins)
    // are configuration, not audio. Returns true when the packet was one.
    bool takeInBandHeader(const uint8_t* data, size_t size) {
        switch (source.mFormatID) {
        case kFormatVorbis:
            if (size < 7 || (data[0] != 1 && data[0] != 3 && data[0] != 5) ||
                std::memcmp(data + 1, "vorbis", 6) != 0)
                return false;
            if (data[0] == 1)
                inBandHeaders.clear();
            inBandHeaders.emplace_back(data, data + size);
            if (data[0] == 5 && inBandHeaders.size() == 3) {
                std::vector<uint8_t> config = {2};
                for (int i = 0; i < 2; ++i) {
                    size_t n = inBandHeaders[static_cast<size_t>(i)].size();
                    for (; n >= 255; n -= 255)
                        config.push_back(255);
                    config.push_back(static_cast<uint8_t>(n));
                }
                for (const auto& h : inBandHeaders)
                    config.insert(config.end(), h.begin(), h.end());
                inBandHeaders.clear();
                applyInBandConfig(std::move(config));
            }
            return true;
        case kFormatOpus:
            if (size >= 19 && std::memcmp(data, "OpusHead", 8) == 0) {
                applyInBandConfig(std::vector<uint8_t>(data, data + size));
                return true;
            }
            return size >= 8 && std::memcmp(data, "OpusTags", 8) == 0;
        case kFormatFLAC:
            if (size >= 13 + 4 + 34 && data[0] == 0x7F && std::memcmp(data + 1, "FLAC", 4) == 0) {
                applyInBandConfig(std::vector<uint8_t>(data + 17, data + 17 + 34));
                return true;
            }
            return size > 0 && data[0] != 0xFF; // a metadata block; frames start with a sync byte
        default:
            return false;
        }
    }

    AudioStatus decodePacket(const uint8_t* data, size_t sizeBytes) {
        if (sizeBytes == 0 || sizeBytes > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
            return kAudioOK;
        if (takeInBandHeader(data, sizeBytes))
            return kAudioOK;
        if (const AudioStatus s = openDecoder(data, sizeBytes); s != kAudioOK)
            return s;
        // A packet without its own buffer: libavcodec copies it into a padded buffer of its own,
        // which the decoders' bitstream readers need (they read a little past the end).
        packet->data = const_cast<uint8_t*>(data);
        packet->size = static_cast<int>(sizeBytes);
        const int r = avcodec_send_packet(decoder.get(), packet.get());
        packet->data = nullptr;
        packet->size = 0;
        if (r < 0 && r != AVERROR(EAGAIN)) {
            noteBadPacket(r);
            return kAudioOK;
        }
        const uint64_t before = skippedPackets;
        const AudioStatus status = receiveFrames();
        if (skippedPackets == before)
            badPacketRun = 0;
        return status;
    }

    // Decodes or converts the next piece of the input in hand.
    AudioStatus consumeInput() {
        if (pcm)
            return consumePcm();
        if (inDescriptions) {
            const auto& d = inDescriptions[nextPacket++];
            if (!packetInBounds(d)) {
                ++skippedPackets;
                return kAudioOK;
            }
            return decodePacket(inBytes + d.mStartOffset, d.mDataByteSize);
        }
        if (source.mBytesPerPacket > 0) {
            const size_t size = std::min<size_t>(source.mBytesPerPacket, inSizeBytes - inCursorBytes);
            const uint8_t* data = inBytes + inCursorBytes;
            inCursorBytes += size;
            return decodePacket(data, size);
        }
        return consumeBySync(inBytes + inCursorBytes, inSizeBytes - inCursorBytes);
    }

    // Packets of variable size without descriptions: the codec's parser finds the frame bounds.
    AudioStatus consumeBySync(const uint8_t* data, size_t sizeBytes) {
        if (!frameSync) {
            frameSync.reset(av_parser_init(codec->id));
            if (!frameSync) {
                // No parser for this codec: the whole buffer is one packet.
                inCursorBytes = inSizeBytes;
                return decodePacket(data, sizeBytes);
            }
        }
        if (const AudioStatus s = openDecoder(data, sizeBytes); s != kAudioOK)
            return s;
        uint8_t* found = nullptr;
        int foundSize = 0;
        const int slice = static_cast<int>(std::min<size_t>(sizeBytes, 1 << 20));
        const int used = av_parser_parse2(frameSync.get(), decoder.get(), &found, &foundSize, data, slice,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        inCursorBytes += used > 0 ? static_cast<size_t>(used) : static_cast<size_t>(slice);
        if (foundSize > 0)
            return decodePacket(found, static_cast<size_t>(foundSize));
        return kAudioOK;
    }

    AudioStatus consumePcm() {
        const PcmLayout& layout = *pcm;
        const size_t framesLeft = (inSizeBytes - inCursorBytes) / layout.bytesPerFrame;
        if (framesLeft == 0) {
            inCursorBytes = inSizeBytes; // a partial frame at the end is not audio
            return kAudioOK;
        }
        const int rate = static_cast<int>(source.mSampleRate);
        // Take about as many input frames as fill the room left, so output goes straight out.
        const size_t room = outCapacityFrames - outFrames;
        size_t frames = static_cast<size_t>(static_cast<double>(room) * rate / kOutputRate) + 1;
        frames = std::min({frames, framesLeft, kPcmSliceFrames});
        const uint8_t* data = inBytes + inCursorBytes;
        inCursorBytes += frames * layout.bytesPerFrame;
        AVChannelLayout channels{};
        av_channel_layout_default(&channels, static_cast<int>(layout.channels));
        const int format = layout.directSampleFormat >= 0 ? layout.directSampleFormat : AV_SAMPLE_FMT_FLT;
        AudioStatus status = configureResampler(format, rate, channels);
        av_channel_layout_uninit(&channels);
        if (status != kAudioOK)
            return status;
        if (layout.directSampleFormat >= 0)
            return convert(&data, static_cast<int>(frames));
        if (pcmScratch.size() < frames * layout.channels)
            pcmScratch.resize(kPcmSliceFrames * layout.channels);
        unpackPcmToFloat(layout, data, frames, pcmScratch.data());
        const uint8_t* scratch = reinterpret_cast<const uint8_t*>(pcmScratch.data());
        return convert(&scratch, static_cast<int>(frames));
    }

    // The end of the stream: everything the decoder and resampler still hold comes out.
    AudioStatus drainAll() {
        if (decoder) {
            if (frameSync) {
                uint8_t* found = nullptr;
                int foundSize = 0;
                av_parser_parse2(frameSync.get(), decoder.get(), &found, &foundSize, nullptr, 0,
                                 AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                if (foundSize > 0)
                    if (const AudioStatus s = decodePacket(found, static_cast<size_t>(foundSize));
                        s != kAudioOK)
                        return s;
                frameSync.reset();
            }
            avcodec_send_packet(decoder.get(), nullptr);
            const AudioStatus s = receiveFrames();
            avcodec_flush_buffers(decoder.get());
            if (s != kAudioOK)
                return s;
        }
        if (resampler) {
            const AudioStatus s = convert(nullptr, 0);
            resampler.reset(); // flushed; a new one starts with the next input
            if (s != kAudioOK)
                return s;
        }
        return kAudioOK;
    }

    void resetState() {
        if (decoder)
            avcodec_flush_buffers(decoder.get());
        decoderFailed = false;
        frameSync.reset();
        resampler.reset();
        dropPending();
        clearInput();
        badPacketRun = 0;
    }
};

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
AudioConverter::~AudioConverter() = default;

AudioStatus AudioConverter::create(const AudioStreamBasicDescription& source,
                                   const AudioStreamBasicDescription& destination,
                                   std::unique_ptr<AudioConverter>& out) {
    // libav's own messages would go to stderr; the converter logs what matters itself.
    static std::once_flag quietLibav;
    std::call_once(quietLibav, [] { av_log_set_level(AV_LOG_QUIET); });
    if (!isCanonicalOutput(destination))
        return kConverterOutputNotSupportedStatus;
    auto impl = std::make_unique<Impl>();
    impl->source = source;
    if (!impl->packet || !impl->frame)
        return kConverterDecodeFailedStatus;
    if (source.mFormatID == kFormatLinearPCM) {
        impl->pcm = describePcm(source);
        if (!impl->pcm) {
            logf("AudioConverter: unsupported linear PCM layout (%u channels, %u bits, %u bytes per frame)",
                 source.mChannelsPerFrame, source.mBitsPerChannel, source.mBytesPerFrame);
            return kConverterFormatNotSupportedStatus;
        }
    } else {
        const AVCodecID id = codecIdFor(source.mFormatID);
        if (id == AV_CODEC_ID_NONE)
            return kConverterFormatNotSupportedStatus;
        if (!std::isfinite(source.mSampleRate) || source.mSampleRate < 0 || source.mSampleRate > 1'000'000.0)
            return kConverterFormatNotSupportedStatus;
        impl->codec = avcodec_find_decoder(id);
        if (!impl->codec) {
            logf("AudioConverter: this build has no decoder for \"%s\"", formatName(source.mFormatID));
            return kConverterDecoderMissingStatus;
        }
    }
    out.reset(new AudioConverter(std::move(impl)));
    return kAudioOK;
}

AudioStatus AudioConverter::setMagicCookie(const void* data, uint32_t sizeBytes) {
    Impl& s = *impl_;
    if (s.pcm)
        return kAudioOK; // linear PCM needs no configuration
    if (!data && sizeBytes)
        return kConverterBadArgumentStatus;
    auto config = decoderConfigFromCookie(
        s.source.mFormatID,
        std::span<const uint8_t>(static_cast<const uint8_t*>(data), data ? sizeBytes : 0));
    if (!config) {
        logf("AudioConverter: magic cookie of %u bytes does not fit \"%s\"", sizeBytes,
             formatName(s.source.mFormatID));
        return kConverterBadArgumentStatus;
    }
    s.decoderConfig = std::move(*config);
    s.hasCookie = true;
    // The decoder takes its configuration when it opens: open it again with the new one.
    s.decoder.reset();
    s.decoderFailed = false;
    s.frameSync.reset();
    return kAudioOK;
}

AudioStatus AudioConverter::setProperty(uint32_t propertyId, const void* data, uint32_t sizeBytes) {
    if (propertyId == kConverterPropertyDecompressionMagicCookie)
        return setMagicCookie(data, sizeBytes);
    return kConverterUnknownPropertyStatus;
}

AudioStatus AudioConverter::fillComplexBuffer(ConverterInputProc proc, void* userData,
                                              uint32_t* ioOutputFrames, AudioBufferList* outData,
                                              AudioStreamPacketDescription* outPacketDescriptions) {
    if (!proc || !ioOutputFrames || !outData || outData->mNumberBuffers < 1 || outPacketDescriptions) {
        if (ioOutputFrames)
            *ioOutputFrames = 0;
        return kConverterBadArgumentStatus;
    }
    AudioBuffer& buffer = outData->mBuffers[0];
    const size_t capacity = std::min<size_t>(*ioOutputFrames, buffer.mDataByteSize / (kOutputChannels * 2));
    if (capacity > 0 && (!buffer.mData || buffer.mNumberChannels != kOutputChannels)) {
        *ioOutputFrames = 0;
        return kConverterBadArgumentStatus;
    }
    Impl& s = *impl_;
    s.out = static_cast<int16_t*>(buffer.mData);
    s.outCapacityFrames = capacity;
    s.outFrames = 0;
    s.drainPending();

    AudioStatus status = kAudioOK;
    while (s.outFrames < s.outCapacityFrames) {
        if (s.hasInput()) {
            status = s.consumeInput();
            if (status != kAudioOK)
                break;
            continue;
        }
        s.clearInput();
        AudioBufferList input{};
        input.mNumberBuffers = 1;
        uint32_t packets = s.pcm ? static_cast<uint32_t>(s.outCapacityFrames - s.outFrames) : 1;
        AudioStreamPacketDescription* descriptions = nullptr;
        status = proc(this, &packets, &input, s.pcm ? nullptr : &descriptions, userData);
        if (status != kAudioOK)
            break;
        const AudioBuffer& in = input.mBuffers[0];
        if (packets == 0 || !in.mData || in.mDataByteSize == 0) {
            status = s.drainAll();
            break; // end of the stream
        }
        s.inBytes = static_cast<const uint8_t*>(in.mData);
        s.inSizeBytes = in.mDataByteSize;
        s.inDescriptions = s.pcm ? nullptr : descriptions;
        s.inPacketCount = packets;
    }
    s.holdInput();
    *ioOutputFrames = static_cast<uint32_t>(s.outFrames);
    buffer.mDataByteSize = static_cast<uint32_t>(s.outFrames * kOutputChannels * 2);
    s.out = nullptr;
    return status;
}

AudioStatus AudioConverter::reset() {
    impl_->resetState();
    return kAudioOK;
}

uint64_t AudioConverter::skippedPacketCount() const {
    return impl_->skippedPackets;
}

const AudioStreamBasicDescription& AudioConverter::sourceFormat() const {
    return impl_->source;
}

} // namespace ondabar::audio
