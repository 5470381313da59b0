#include "platform/audio/AudioConverter.h"

#include "platform/Log.h"
#include "platform/audio/ConverterCookies.h"
#include "platform/audio/ConverterDecoder.h"
#include "platform/audio/LibavDecoder.h"
#include "platform/audio/Mpg123Decoder.h"
#include "platform/audio/PcmDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ondabar::audio {
namespace {

bool isCanonicalOutput(const AudioStreamBasicDescription& d) {
    return d.mSampleRate == kCanonicalSampleRate && d.mFormatID == kFormatLinearPCM &&
           (d.mFormatFlags & (kFormatFlagIsFloat | kFormatFlagIsBigEndian | kFormatFlagIsNonInterleaved)) ==
               0 &&
           (d.mFormatFlags & kFormatFlagIsSignedInteger) != 0 && d.mBitsPerChannel == 16 &&
           d.mChannelsPerFrame == kCanonicalChannelCount && d.mBytesPerFrame == 4 &&
           d.mFramesPerPacket == 1 && d.mBytesPerPacket == 4;
}

// An explicit option wins over the environment, which is read only for Default. Any value other
// than the exact text "libavcodec" leaves mpg123 in charge.
MpegAudioDecoder chosenMpegDecoder(MpegAudioDecoder asked) {
    if (asked != MpegAudioDecoder::Default)
        return asked;
    const char* name = std::getenv("ONDABAR_MPEG_DECODER");
    if (name && std::strcmp(name, "libavcodec") == 0)
        return MpegAudioDecoder::Libavcodec;
    return MpegAudioDecoder::Mpg123;
}

// Formats at a known rate other than 44.1 kHz need the resampler; say so at creation rather
// than at the first packet.
bool resamplerMissing(const AudioStreamBasicDescription& source) {
    if (!(source.mSampleRate > 0) || source.mSampleRate == kCanonicalSampleRate)
        return false;
    std::string error;
    if (Resampler::isAvailable(error))
        return false;
    logf("AudioConverter: \"%s\" at %f Hz needs the resampler, which cannot be loaded: %s",
         fourCCText(source.mFormatID), source.mSampleRate, error);
    return true;
}

} // namespace

// The state behind one converter. The raw input pointers refer either to the procedure's memory,
// good for the current fill only, or to the owned vectors, and inputIsOwned tells which.
struct AudioConverter::Impl {
    AudioStreamBasicDescription source{};
    std::unique_ptr<ConverterDecoder> decoder;
    const char* decoderName = "";
    ConverterOutput output;

    // The input in hand: bytes from the procedure (or our copy of what was left of them).
    const uint8_t* inBytes = nullptr;
    size_t inSizeBytes = 0;
    const AudioStreamPacketDescription* inDescriptions = nullptr;
    size_t inPacketCount = 0;
    size_t nextPacket = 0;     // with descriptions
    size_t inCursorBytes = 0;  // without descriptions (constant-size packets, byte runs)
    bool inputIsOwned = false; // the input lives in ownedBytes/ownedDescriptions
    std::vector<uint8_t> ownedBytes;
    std::vector<AudioStreamPacketDescription> ownedDescriptions;

    bool hasInput() const {
        if (!inBytes)
            return false;
        if (inDescriptions)
            return nextPacket < inPacketCount;
        return inCursorBytes < inSizeBytes;
    }

    // Drops the view of the input but leaves the owned vectors allocated, so a later holdInput can
    // reuse their capacity.
    void clearInput() {
        inBytes = nullptr;
        inSizeBytes = 0;
        inDescriptions = nullptr;
        inPacketCount = nextPacket = inCursorBytes = 0;
        inputIsOwned = false;
    }

    // The start is checked against the buffer size first, so the subtraction cannot wrap. Adding
    // offset and size instead could overflow on a bad description.
    bool packetInBounds(const AudioStreamPacketDescription& d) const {
        return d.mStartOffset >= 0 && static_cast<uint64_t>(d.mStartOffset) <= inSizeBytes &&
               d.mDataByteSize <= inSizeBytes - static_cast<size_t>(d.mStartOffset);
    }

    // Copies what is left of the procedure's input, which is valid only until the fill returns.
    void holdInput() {
        if (!hasInput()) {
            clearInput();
            return;
        }
        // Input already held stays where it is, with its cursor. Assigning ownedBytes from a range
        // inside itself would be undefined.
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
        // Finds the smallest byte range that covers the remaining usable packets. With packets at
        // 400 (100 bytes) and 500 (50 bytes) left, first is 400 and last is 550, so 150 bytes are
        // copied and the offsets become 0 and 100.
        size_t first = inSizeBytes;
        size_t last = 0;
        for (size_t i = nextPacket; i < inPacketCount; ++i) {
            const auto& d = inDescriptions[i];
            if (!packetInBounds(d))
                continue;
            first = std::min(first, static_cast<size_t>(d.mStartOffset));
            last = std::max(last, static_cast<size_t>(d.mStartOffset) + d.mDataByteSize);
        }
        // Nothing worth keeping: the remaining packets were all empty or out of bounds.
        if (first >= last) {
            clearInput();
            return;
        }
        ownedBytes.assign(inBytes + first, inBytes + last);
        // Safe to refill, because input that already lived in these vectors returned early above.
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

    // Decodes the next piece of the input in hand.
    AudioStatus consumeInput() {
        if (inDescriptions && !decoder->takesByteRuns()) {
            // The index moves on before the bounds check, so a bad description is passed over once
            // and the fill goes on with the next packet.
            const auto& d = inDescriptions[nextPacket++];
            if (!packetInBounds(d)) {
                decoder->noteSkippedPacket(decoderName, "the packet lies outside its buffer");
                return kAudioOK;
            }
            return decoder->decodePacket(inBytes + d.mStartOffset, d.mDataByteSize, output);
        }
        if (source.mBytesPerPacket > 0 && !decoder->takesByteRuns()) {
            // The last piece may be shorter than a packet when the input is not a whole number of
            // packets; the decoder gets the short piece as it is.
            const size_t size = std::min<size_t>(source.mBytesPerPacket, inSizeBytes - inCursorBytes);
            const uint8_t* data = inBytes + inCursorBytes;
            inCursorBytes += size;
            return decoder->decodePacket(data, size, output);
        }
        size_t used = 0;
        const AudioStatus status =
            decoder->decodeBytes(inBytes + inCursorBytes, inSizeBytes - inCursorBytes, used, output);
        // The cursor moves by at least one byte even if the decoder reports none used; otherwise
        // fillComplexBuffer would offer the same bytes forever. The clamp keeps it within the
        // input.
        inCursorBytes = std::min(inSizeBytes, inCursorBytes + std::max<size_t>(used, 1));
        return status;
    }
};

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
AudioConverter::~AudioConverter() = default;

AudioStatus AudioConverter::create(const AudioStreamBasicDescription& source,
                                   const AudioStreamBasicDescription& destination,
                                   std::unique_ptr<AudioConverter>& out, const ConverterOptions& options) {
    if (!isCanonicalOutput(destination))
        return kConverterOutputNotSupportedStatus;
    auto impl = std::make_unique<Impl>();
    impl->source = source;
    AudioStatus status = kAudioOK;
    if (source.mFormatID == kFormatLinearPCM) {
        impl->decoder = PcmDecoder::create(source, status);
        impl->decoderName = "pcm";
    } else {
        if (!LibavDecoder::handles(source.mFormatID) && !Mpg123Decoder::handles(source.mFormatID))
            return kConverterFormatNotSupportedStatus;
        // Infinite, NaN, negative and absurdly high rates are refused. Zero passes, since a
        // compressed stream may leave its rate unstated.
        if (!std::isfinite(source.mSampleRate) || source.mSampleRate < 0 || source.mSampleRate > 1'000'000.0)
            return kConverterFormatNotSupportedStatus;
        if (Mpg123Decoder::handles(source.mFormatID) &&
            chosenMpegDecoder(options.mpegDecoder) == MpegAudioDecoder::Mpg123) {
            // Mpg123Decoder::create is not given the source description, so the rate has to be
            // judged here.
            if (resamplerMissing(source))
                return kConverterDecoderMissingStatus;
            impl->decoder = Mpg123Decoder::create(status);
            impl->decoderName = "mpg123";
        } else {
            impl->decoder = LibavDecoder::create(source, status);
            impl->decoderName = "libavcodec";
        }
    }
    // A missing decoder is an error even if its factory left status at kAudioOK.
    if (!impl->decoder)
        return status != kAudioOK ? status : kConverterDecodeFailedStatus;
    // The constructor is private, so std::make_unique could not call it.
    out.reset(new AudioConverter(std::move(impl)));
    return kAudioOK;
}

AudioStatus AudioConverter::setMagicCookie(const void* data, uint32_t sizeBytes) {
    Impl& s = *impl_;
    if (s.source.mFormatID == kFormatLinearPCM)
        return kAudioOK; // linear PCM needs no configuration
    // A null pointer with size zero is let through as an empty cookie, for decoderConfigFromCookie
    // to judge.
    if (!data && sizeBytes)
        return kConverterBadArgumentStatus;
    auto config = decoderConfigFromCookie(
        s.source.mFormatID,
        std::span<const uint8_t>(static_cast<const uint8_t*>(data), data ? sizeBytes : 0));
    if (!config) {
        logf("AudioConverter: magic cookie of %u bytes does not fit \"%s\"", sizeBytes,
             fourCCText(s.source.mFormatID));
        return kConverterBadArgumentStatus;
    }
    // Reached only with an accepted cookie, so a refused one leaves the decoder's configuration
    // untouched.
    s.decoder->setConfiguration(*config);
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
    const size_t capacity =
        std::min<size_t>(*ioOutputFrames, buffer.mDataByteSize / (kCanonicalChannelCount * 2));
    if (capacity > 0 && (!buffer.mData || buffer.mNumberChannels != kCanonicalChannelCount)) {
        *ioOutputFrames = 0;
        return kConverterBadArgumentStatus;
    }
    Impl& s = *impl_;
    const bool isPcm = s.source.mFormatID == kFormatLinearPCM;
    s.output.begin(static_cast<int16_t*>(buffer.mData), capacity);

    AudioStatus status = kAudioOK;
    while (!s.output.isFull()) {
        status = s.decoder->decodeHeld(s.output);
        if (status != kAudioOK || s.output.isFull())
            break;
        if (s.hasInput()) {
            status = s.consumeInput();
            if (status != kAudioOK)
                break;
            continue;
        }
        s.clearInput();
        AudioBufferList input{};
        input.mNumberBuffers = 1;
        uint32_t packets = isPcm ? static_cast<uint32_t>(s.output.roomFrames()) : 1;
        AudioStreamPacketDescription* descriptions = nullptr;
        status = proc(this, &packets, &input, isPcm ? nullptr : &descriptions, userData);
        if (status != kAudioOK)
            break;
        const AudioBuffer& in = input.mBuffers[0];
        if (packets == 0 || !in.mData || in.mDataByteSize == 0) {
            status = s.decoder->drain(s.output);
            break; // end of the stream
        }
        s.inBytes = static_cast<const uint8_t*>(in.mData);
        s.inSizeBytes = in.mDataByteSize;
        s.inDescriptions = isPcm ? nullptr : descriptions;
        s.inPacketCount = packets;
    }
    s.holdInput();
    const size_t written = s.output.end();
    *ioOutputFrames = static_cast<uint32_t>(written);
    buffer.mDataByteSize = static_cast<uint32_t>(written * kCanonicalChannelCount * 2);
    return status;
}

// Clears decoder, output and input together; leaving one out would mix audio from before a seek
// into what follows. The source format and the decoder object itself stay.
AudioStatus AudioConverter::reset() {
    Impl& s = *impl_;
    s.decoder->reset();
    s.decoder->noteDecodedPacket();
    s.output.dropHeldOver();
    s.clearInput();
    return kAudioOK;
}

uint64_t AudioConverter::skippedPacketCount() const {
    return impl_->decoder->skippedPacketCount();
}

const AudioStreamBasicDescription& AudioConverter::sourceFormat() const {
    return impl_->source;
}

const char* AudioConverter::decoderName() const {
    return impl_->decoderName;
}

} // namespace ondabar::audio
