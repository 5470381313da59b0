#include "platform/audio/LibavDecoder.h"

#include "platform/Log.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/ConverterCookies.h"
#include "platform/audio/LibavLibrary.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace ondabar::audio {
namespace {

// Input without packet descriptions goes through the frame sync in slices of at most this size.
constexpr size_t kSyncSliceBytes = 64 * 1024;

// The three AAC variants share one decoder, which recognises the HE extensions by itself.
// AV_CODEC_ID_NONE is the answer for an unknown format, and handles() tests for it.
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

} // namespace

struct LibavDecoder::State {
    const LibavApi& av;
    AudioStreamBasicDescription source{};
    const AVCodec* codec = nullptr;
    // Copied into the decoder's extradata when it opens, so a change here has no effect until the
    // decoder is closed and opened again.
    std::vector<uint8_t> decoderConfig;

    AVCodecContext* decoder = nullptr;
    bool decoderFailed = false; // opening failed; retried after a new configuration or a reset
    AVCodecParserContext* frameSync = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    SwrContext* resampler = nullptr;
    // Format, rate and layout describe the input the current resampler was built for. They mean
    // something only while `resampler` is set: drain() and reset() free it and leave these values
    // behind.
    int resamplerFormat = -1;
    int resamplerRate = 0;
    AVChannelLayout resamplerLayout{};

    std::vector<uint8_t> syncScratch; // padded copy of the input for the frame sync
    InBandHeaders inBandHeaders;

    explicit State(const LibavApi& api)
        : av(api) {}

    // Also runs when create() gives up halfway; the libav free functions accept pointers that are
    // still null.
    ~State() {
        closeFrameSync();
        closeDecoder();
        av.swr_free(&resampler);
        av.channel_layout_uninit(&resamplerLayout);
        av.frame_free(&frame);
        av.packet_free(&packet);
    }

    std::string errorText(int error) const {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av.strerror(error, text, sizeof text);
        return text;
    }

    // free_context also nulls `decoder`, which is how openDecoder() sees that it has to open a new
    // one.
    void closeDecoder() { av.free_context(&decoder); }
    void closeFrameSync() {
        if (frameSync)
            av.parser_close(frameSync);
        // parser_close gets the pointer by value and cannot clear it; left in place, it would be
        // closed a second time later.
        frameSync = nullptr;
    }

    AudioStatus configureResampler(int format, int rate, const AVChannelLayout& layoutIn) {
        AVChannelLayout layout{};
        if (layoutIn.order == AV_CHANNEL_ORDER_NATIVE)
            av.channel_layout_copy(&layout, &layoutIn);
        else
            av.channel_layout_default(&layout, layoutIn.nb_channels);
        if (resampler && format == resamplerFormat && rate == resamplerRate &&
            av.channel_layout_compare(&layout, &resamplerLayout) == 0) {
            av.channel_layout_uninit(&layout);
            return kAudioOK;
        }
        av.swr_free(&resampler);
        av.channel_layout_uninit(&resamplerLayout);
        resamplerLayout = layout;
        resamplerFormat = format;
        resamplerRate = rate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* raw = nullptr;
        if (av.swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, static_cast<int>(kCanonicalSampleRate),
                                   &resamplerLayout, static_cast<AVSampleFormat>(format), rate, 0,
                                   nullptr) < 0 ||
            !raw) {
            av.swr_free(&raw);
            return kConverterDecodeFailedStatus;
        }
        if (resamplerLayout.nb_channels == 1) {
            // Mono goes to both sides at full level.
            const double matrix[2] = {1.0, 1.0};
            av.swr_set_matrix(raw, matrix, 1);
        }
        if (av.swr_init(raw) < 0) {
            logf("AudioConverter: cannot convert %d channels at %d Hz", resamplerLayout.nb_channels, rate);
            av.swr_free(&raw);
            return kConverterDecodeFailedStatus;
        }
        resampler = raw;
        return kAudioOK;
    }

    // Converts `count` input frames (null planes flush the resampler) into `out`.
    AudioStatus convert(const uint8_t** planes, int count, ConverterOutput& out) {
        // An upper bound that includes samples the resampler still holds. 1024 frames at 48 kHz
        // give about 941 at 44.1 kHz (1024 * 44100 / 48000 = 940.8), plus what was held.
        const int bound = av.swr_get_out_samples(resampler, count);
        if (bound < 0)
            return kConverterDecodeFailedStatus;
        // Interleaved output needs only one plane pointer. The real count is known after the
        // conversion, so the space is reserved for the bound and only `n` frames are committed.
        auto* dst = reinterpret_cast<uint8_t*>(out.reserve(static_cast<size_t>(bound)));
        const int n = av.swr_convert(resampler, &dst, bound, planes, count);
        if (n < 0) {
            out.commit(0);
            return kConverterDecodeFailedStatus;
        }
        out.commit(static_cast<size_t>(n));
        return kAudioOK;
    }

    // Does nothing while a decoder is open. The first packet is only inspected for its header
    // here, not decoded. Running out of memory does not set decoderFailed, so the next packet
    // tries again.
    AudioStatus openDecoder(const uint8_t* firstPacket, size_t firstPacketBytes) {
        if (decoder)
            return kAudioOK;
        if (decoderFailed)
            return kConverterDecoderUnusableStatus;
        AVCodecContext* ctx = av.alloc_context3(codec);
        if (!ctx)
            return kConverterDecoderUnusableStatus;
        // The range check comes before the cast because converting a double that does not fit an
        // int is undefined; NaN fails the comparison too.
        if (source.mSampleRate >= 1.0 && source.mSampleRate <= 1'000'000.0)
            ctx->sample_rate = static_cast<int>(source.mSampleRate);
        if (source.mChannelsPerFrame >= 1 && source.mChannelsPerFrame <= 64)
            av.channel_layout_default(&ctx->ch_layout, static_cast<int>(source.mChannelsPerFrame));
        // One thread means no frame-threading delay, so a packet's samples can come out in the
        // same decodePacket() call.
        ctx->thread_count = 1;
        std::vector<uint8_t> config = decoderConfig;
        // Looks for the ADTS sync word with layer bits of zero. The mask 0xF6 ignores the MPEG
        // version and checksum bits: FF F1 gives F0 and matches, while an MP3 header FF FB gives
        // F2 and does not.
        const bool isAdts =
            firstPacketBytes >= 2 && firstPacket[0] == 0xFF && (firstPacket[1] & 0xF6) == 0xF0;
        // Raw AAC packets don't state their rate and channels, so a configuration is built from
        // the source format. ADTS frames carry both in their headers. A configuration that was set
        // explicitly wins in either case.
        if (config.empty() && codec->id == AV_CODEC_ID_AAC && !isAdts)
            config = aacConfigFromFormat(source);
        if (!config.empty()) {
            // Must come from libav's own allocator, since free_context releases it. The zeroed
            // padding is for bitstream readers that run past the end.
            ctx->extradata = static_cast<uint8_t*>(av.mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx->extradata) {
                av.free_context(&ctx);
                return kConverterDecoderUnusableStatus;
            }
            std::memcpy(ctx->extradata, config.data(), config.size());
            ctx->extradata_size = static_cast<int>(config.size());
        }
        if (const int r = av.open2(ctx, codec, nullptr); r < 0) {
            logf("AudioConverter: cannot open the %s decoder for \"%s\": %s", codec->name,
                 fourCCText(source.mFormatID), errorText(r));
            av.free_context(&ctx);
            // Without this, each further packet would repeat the failing open and its log line.
            decoderFailed = true;
            return kConverterDecoderUnusableStatus;
        }
        decoder = ctx;
        return kAudioOK;
    }

    // One packet may yield no frame, one or several, so this reads until the decoder wants more
    // input or reports its end. A decoding error is counted as a skipped packet and still returns
    // kAudioOK, so the stream goes on; only a failed conversion is passed up.
    AudioStatus receiveFrames(LibavDecoder& owner, ConverterOutput& out) {
        for (;;) {
            const int r = av.receive_frame(decoder, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return kAudioOK;
            if (r < 0) {
                owner.noteSkippedPacket(codec->name, errorText(r).c_str());
                return kAudioOK;
            }
            AudioStatus status = configureResampler(frame->format, frame->sample_rate, frame->ch_layout);
            if (status == kAudioOK)
                status = convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, out);
            av.frame_unref(frame);
            if (status != kAudioOK)
                return status;
        }
    }

    // Switches to a configuration found in the packets (a chained Ogg stream's headers).
    void applyInBandConfig(std::vector<uint8_t> config) {
        // Headers repeated with the same content leave the running decoder and its state alone.
        if (config == decoderConfig)
            return;
        decoderConfig = std::move(config);
        closeDecoder(); // opens again with the new configuration at the next packet
        decoderFailed = false;
    }

    AudioStatus decodePacket(LibavDecoder& owner, const uint8_t* data, size_t sizeBytes,
                             ConverterOutput& out) {
        // A null, empty packet would tell send_packet that the stream has ended. The upper limit
        // keeps the size plus padding within an int.
        if (sizeBytes == 0 || sizeBytes > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
            return kAudioOK;
        std::vector<uint8_t> config;
        // A packet claimed here is never sent to the decoder, whether or not it yields a
        // configuration.
        if (inBandHeaders.take(source.mFormatID, data, sizeBytes, config)) {
            if (!config.empty())
                applyInBandConfig(std::move(config));
            return kAudioOK;
        }
        if (const AudioStatus s = openDecoder(data, sizeBytes); s != kAudioOK)
            return s;
        // A packet without its own buffer: libavcodec copies it into a padded buffer of its own,
        // which the decoders' bitstream readers need (they read a little past the end).
        packet->data = const_cast<uint8_t*>(data);
        packet->size = static_cast<int>(sizeBytes);
        const int r = av.send_packet(decoder, packet);
        // The packet only borrowed the caller's bytes, so no pointer to them may stay behind after
        // this call.
        packet->data = nullptr;
        packet->size = 0;
        if (r < 0 && r != AVERROR(EAGAIN)) {
            owner.noteSkippedPacket(codec->name, errorText(r).c_str());
            return kAudioOK;
        }
        // receiveFrames() returns kAudioOK for damaged data too, so the skip counter is what tells
        // the cases apart: 3 before and 3 after counts as decoded, 3 and then 4 does not. A packet
        // that yields no frame yet still counts as decoded.
        const uint64_t before = owner.skippedPacketCount();
        const AudioStatus status = receiveFrames(owner, out);
        if (owner.skippedPacketCount() == before)
            owner.noteDecodedPacket();
        return status;
    }

    // Packets of variable size without descriptions: the codec's parser finds the frame bounds.
    AudioStatus decodeBytes(LibavDecoder& owner, const uint8_t* data, size_t sizeBytes, size_t& used,
                            ConverterOutput& out) {
        // Each call parses one slice and decodes at most one frame. `used` tells the caller how
        // far to advance: with 100000 bytes waiting, no more than 65536 are looked at.
        if (!frameSync) {
            frameSync = av.parser_init(codec->id);
            if (!frameSync) {
                // No parser for this codec: the whole buffer is one packet.
                used = sizeBytes;
                return decodePacket(owner, data, sizeBytes, out);
            }
        }
        // The frame sync works with the decoder's context, so the decoder has to be open before
        // parsing.
        if (const AudioStatus s = openDecoder(data, sizeBytes); s != kAudioOK)
            return s;
        uint8_t* found = nullptr;
        int foundSize = 0;
        // The frame sync reads past the end of its input (it copies the padding along): it is
        // given a copy with zeroed padding.
        const size_t slice = std::min(sizeBytes, kSyncSliceBytes);
        if (syncScratch.size() < kSyncSliceBytes + AV_INPUT_BUFFER_PADDING_SIZE)
            syncScratch.assign(kSyncSliceBytes + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(syncScratch.data(), data, slice);
        // The buffer is reused, so after a full slice a shorter one of 1000 bytes would be
        // followed by old audio instead of zeros.
        std::memset(syncScratch.data() + slice, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        const int taken = av.parser_parse2(frameSync, decoder, &found, &foundSize, syncScratch.data(),
                                           static_cast<int>(slice), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // If the parser reports no progress, the whole slice counts as used, so the caller cannot
        // be stuck on the same bytes.
        used = taken > 0 ? static_cast<size_t>(taken) : slice;
        if (foundSize > 0)
            return decodePacket(owner, found, static_cast<size_t>(foundSize), out);
        return kAudioOK;
    }

    // The end of the stream: everything the decoder and resampler still hold comes out.
    AudioStatus drain(LibavDecoder& owner, ConverterOutput& out) {
        if (decoder) {
            if (frameSync) {
                uint8_t* found = nullptr;
                int foundSize = 0;
                // Empty input marks the end: the parser gives out the last frame, which it may
                // have held while waiting for the next header.
                av.parser_parse2(frameSync, decoder, &found, &foundSize, nullptr, 0, AV_NOPTS_VALUE,
                                 AV_NOPTS_VALUE, 0);
                if (foundSize > 0)
                    if (const AudioStatus s = decodePacket(owner, found, static_cast<size_t>(foundSize), out);
                        s != kAudioOK)
                        return s;
                closeFrameSync();
            }
            // A null packet puts the decoder into draining mode, where it returns its delayed
            // frames and then AVERROR_EOF.
            av.send_packet(decoder, nullptr);
            const AudioStatus s = receiveFrames(owner, out);
            // Leaves draining mode, without which the decoder would refuse later packets. It comes
            // before the status check so that it also happens after a failed conversion.
            av.flush_buffers(decoder);
            if (s != kAudioOK)
                return s;
        }
        if (resampler) {
            const AudioStatus s = convert(nullptr, 0, out);
            av.swr_free(&resampler); // flushed; a new one starts with the next input
            if (s != kAudioOK)
                return s;
        }
        return kAudioOK;
    }

    // Unlike drain(), this throws away held audio without output. An open decoder stays open, and
    // the configuration is kept.
    void reset() {
        if (decoder)
            av.flush_buffers(decoder);
        decoderFailed = false;
        closeFrameSync();
        av.swr_free(&resampler);
        inBandHeaders = {};
    }
};

// Only says that the format maps to a codec; whether the libraries load and contain that decoder
// is found out in create().
bool LibavDecoder::handles(uint32_t formatId) {
    return codecIdFor(formatId) != AV_CODEC_ID_NONE;
}

std::unique_ptr<LibavDecoder> LibavDecoder::create(const AudioStreamBasicDescription& source,
                                                   AudioStatus& status) {
    std::string error;
    const LibavApi* api = libav(error);
    if (!api) {
        logf("AudioConverter: \"%s\" needs libavcodec, which cannot be loaded: %s",
             fourCCText(source.mFormatID), error);
        status = kConverterDecoderMissingStatus;
        return nullptr;
    }
    auto state = std::make_unique<State>(*api);
    state->source = source;
    state->codec = api->find_decoder(codecIdFor(source.mFormatID));
    if (!state->codec) {
        logf("AudioConverter: this build has no decoder for \"%s\"", fourCCText(source.mFormatID));
        status = kConverterDecoderMissingStatus;
        return nullptr;
    }
    state->packet = api->packet_alloc();
    state->frame = api->frame_alloc();
    if (!state->packet || !state->frame) {
        status = kConverterDecodeFailedStatus;
        return nullptr;
    }
    status = kAudioOK;
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<LibavDecoder>(new LibavDecoder(std::move(state)));
}

LibavDecoder::LibavDecoder(std::unique_ptr<State> state)
    : s_(std::move(state)) {}
// Defined here because deleting the State needs its full definition, which the header only
// declares.
LibavDecoder::~LibavDecoder() = default;

void LibavDecoder::setConfiguration(std::span<const uint8_t> config) {
    s_->decoderConfig.assign(config.begin(), config.end());
    // The decoder takes its configuration when it opens: open it again with the new one.
    s_->closeDecoder();
    // The earlier failure may have come from the old configuration, so the next packet may try to
    // open again.
    s_->decoderFailed = false;
    // Bytes held by the frame sync belong to the stream before the change and are dropped with it.
    s_->closeFrameSync();
}

// Passes the owner along because the counts of skipped and decoded packets are kept there, not in
// State.
AudioStatus LibavDecoder::decodePacket(const uint8_t* data, size_t sizeBytes, ConverterOutput& out) {
    return s_->decodePacket(*this, data, sizeBytes, out);
}

AudioStatus LibavDecoder::decodeBytes(const uint8_t* data, size_t sizeBytes, size_t& usedBytes,
                                      ConverterOutput& out) {
    return s_->decodeBytes(*this, data, sizeBytes, usedBytes, out);
}

AudioStatus LibavDecoder::drain(ConverterOutput& out) {
    return s_->drain(*this, out);
}

void LibavDecoder::reset() {
    s_->reset();
}

} // namespace ondabar::audio
