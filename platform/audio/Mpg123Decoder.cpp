#include "platform/audio/Mpg123Decoder.h"

#include "platform/Log.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/Mp3Parser.h"

#include <mpg123.h>

#include <mutex>

namespace ondabar::audio {
namespace {

constexpr const char* kName = "mpg123";
// Bytes without packet bounds are fed in slices of at most this size, which bounds what the
// decoder holds beyond the frame it decodes.
constexpr size_t kFeedSliceBytes = 16 * 1024;
// A decoder that keeps answering "done" without audio is given up on after this many answers.
constexpr int kMaxEmptyFrames = 64;

// Every stream comes out as stereo, at its own rate: s16 at 44.1 kHz, float at the others (for
// the resampler), or s16 where this build of the library has no float output.
bool allowFormats(mpg123_handle* h) {
    if (mpg123_format_none(h) != MPG123_OK)
        return false;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i) {
        const long rate = rates[i];
        if (rate == static_cast<long>(kCanonicalSampleRate) ||
            mpg123_format(h, rate, MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK) {
            if (mpg123_format(h, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK)
                return false;
        }
    }
    return true;
}

} // namespace

// Wraps the library's handle so that the header needs only a forward declaration and no mpg123
// include.
struct Mpg123Decoder::Handle {
    mpg123_handle* mh = nullptr;
};

bool Mpg123Decoder::handles(uint32_t formatId) {
    return formatId == kFormatMPEGLayer1 || formatId == kFormatMPEGLayer2 || formatId == kFormatMPEGLayer3;
}

std::unique_ptr<Mpg123Decoder> Mpg123Decoder::create(AudioStatus& status) {
    // Needed by libraries before 1.27, harmless after.
    static std::once_flag initialised;
    std::call_once(initialised, [] { mpg123_init(); });
    int error = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &error);
    if (!mh || !allowFormats(mh)) {
        // The error text comes from the handle when there is one; without it, only the code from
        // mpg123_new() can be turned into text.
        logf("AudioConverter: cannot make an MPEG audio decoder: %s",
             mh ? mpg123_strerror(mh) : mpg123_plain_strerror(error));
        if (mh)
            mpg123_delete(mh);
        status = kConverterDecodeFailedStatus;
        return nullptr;
    }
    status = kAudioOK;
    // The decoder takes ownership of both the wrapper and the library handle, and its destructor
    // releases them.
    return std::unique_ptr<Mpg123Decoder>(new Mpg123Decoder(new Handle{mh}));
}

Mpg123Decoder::Mpg123Decoder(Handle* handle)
    : handle_(handle) {}

Mpg123Decoder::~Mpg123Decoder() {
    mpg123_delete(handle_->mh);
    delete handle_;
}

bool Mpg123Decoder::openFeed(Feed feed) {
    mpg123_handle* mh = handle_->mh;
    if (feed_ != Feed::Closed)
        mpg123_close(mh);
    // Stays Closed until the library has really opened, so after a failure the next decode call
    // tries to open again.
    feed_ = Feed::Closed;
    // No gapless trimming and no internal resampling; tags are skipped unread. Whole frames are
    // decoded at once, without waiting for the next one to confirm them.
    long flags = MPG123_QUIET | MPG123_FORCE_STEREO | MPG123_SKIP_ID3V2;
    // Only packets are known to be whole frames. Loose bytes keep the read-ahead, which lets the
    // library confirm a frame by the one after it.
    if (feed == Feed::Packets)
        flags |= MPG123_NO_READAHEAD;
    // The flags must be in place before the feed opens. A resync limit of -1 lets the search for
    // the next frame run through any amount of junk.
    if (mpg123_param(mh, MPG123_FLAGS, flags, 0) != MPG123_OK ||
        mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0) != MPG123_OK || mpg123_open_feed(mh) != MPG123_OK) {
        logf("AudioConverter: cannot start the MPEG audio decoder: %s", mpg123_strerror(mh));
        return false;
    }
    feed_ = feed;
    return true;
}

AudioStatus Mpg123Decoder::takeFormat() {
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle_->mh, &rate, &channels, &encoding) != MPG123_OK || channels != 2 || rate <= 0)
        return kConverterDecodeFailedStatus;
    encoding_ = encoding;
    if (rate == rate_ && (resampler_ || rate == static_cast<long>(kCanonicalSampleRate)))
        return kAudioOK;
    rate_ = rate;
    resampler_.reset();
    if (rate == static_cast<long>(kCanonicalSampleRate))
        return kAudioOK;
    std::string error;
    resampler_ =
        Resampler::create(static_cast<double>(rate), kCanonicalSampleRate, kCanonicalChannelCount, error);
    if (!resampler_) {
        logf("AudioConverter: cannot resample MPEG audio at %ld Hz: %s", rate, error);
        rate_ = 0;
        return kConverterDecodeFailedStatus;
    }
    return kAudioOK;
}

AudioStatus Mpg123Decoder::emit(const void* audio, size_t sizeBytes, ConverterOutput& out) {
    if (encoding_ == MPG123_ENC_FLOAT_32) {
        const auto* samples = static_cast<const float*>(audio);
        const size_t frames = sizeBytes / (sizeof(float) * kCanonicalChannelCount);
        if (resampler_)
            out.writeResampled(*resampler_, samples, frames);
        else
            out.writeFloat(samples, frames);
        return kAudioOK;
    }
    if (encoding_ != MPG123_ENC_SIGNED_16)
        return kConverterDecodeFailedStatus;
    const size_t frames = sizeBytes / (sizeof(int16_t) * kCanonicalChannelCount);
    if (!resampler_) {
        out.write(audio, frames);
        return kAudioOK;
    }
    const auto* samples = static_cast<const int16_t*>(audio);
    floats_.resize(frames * kCanonicalChannelCount);
    for (size_t i = 0; i < floats_.size(); ++i)
        floats_[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    out.writeResampled(*resampler_, floats_.data(), frames);
    return kAudioOK;
}

AudioStatus Mpg123Decoder::pump(ConverterOutput& out, bool untilFull) {
    if (feed_ == Feed::Closed)
        return kAudioOK;
    int empty = 0;
    // Fullness is tested between frames, so a frame once decoded is written whole and later ones
    // wait in the library.
    while (!(untilFull && out.isFull())) {
        off_t frameNumber = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(handle_->mh, &frameNumber, &audio, &bytes);
        // This answer carries no audio; the frame itself comes with a later call, after the output
        // path matches its format.
        if (r == MPG123_NEW_FORMAT) {
            if (const AudioStatus s = takeFormat(); s != kAudioOK)
                return s;
            continue;
        }
        if (r == MPG123_NEED_MORE || r == MPG123_DONE)
            return kAudioOK;
        if (r != MPG123_OK) {
            // The decoder cannot go on with what it holds: skip it and start again from the next
            // bytes, which begin where the decoder finds a frame.
            noteSkippedPacket(kName, mpg123_strerror(handle_->mh));
            const Feed feed = feed_;
            // A successful restart counts as success, so one damaged stretch costs some audio but
            // does not end the stream.
            return openFeed(feed) ? kAudioOK : kConverterDecoderUnusableStatus;
        }
        if (bytes == 0) {
            if (++empty >= kMaxEmptyFrames)
                return kAudioOK;
            continue;
        }
        // Only an unbroken run of empty answers counts towards the limit.
        empty = 0;
        noteDecodedPacket();
        if (const AudioStatus s = emit(audio, bytes, out); s != kAudioOK)
            return s;
    }
    return kAudioOK;
}

AudioStatus Mpg123Decoder::decodeHeld(ConverterOutput& out) {
    return pump(out, true);
}

AudioStatus Mpg123Decoder::decodePacket(const uint8_t* data, size_t sizeBytes, ConverterOutput& out) {
    SyncFrameHeader header;
    // A bad packet returns kAudioOK after being counted, so the caller goes on to the next one.
    // Both checks come before the feed is touched: a 417-byte frame in a 300-byte packet would
    // otherwise leave the library waiting and swallow the start of the next packet.
    if (sizeBytes < 4 || !Mp3Parser::decodeMpegHeader(data, header)) {
        noteSkippedPacket(kName, "not an MPEG audio frame");
        return kAudioOK;
    }
    if (header.frameBytes > sizeBytes) {
        noteSkippedPacket(kName, "the frame is cut short");
        return kAudioOK;
    }
    if (feed_ != Feed::Packets && !openFeed(Feed::Packets))
        return kConverterDecoderUnusableStatus;
    if (mpg123_feed(handle_->mh, data, sizeBytes) != MPG123_OK)
        return kConverterDecodeFailedStatus;
    return pump(out, true);
}

AudioStatus Mpg123Decoder::decodeBytes(const uint8_t* data, size_t sizeBytes, size_t& usedBytes,
                                       ConverterOutput& out) {
    usedBytes = 0;
    if (feed_ != Feed::Bytes && !openFeed(Feed::Bytes))
        return kConverterDecoderUnusableStatus;
    // The caller must come back with the rest: 40,000 bytes go in as 16,384, 16,384 and 7,232.
    const size_t slice = std::min(sizeBytes, kFeedSliceBytes);
    if (mpg123_feed(handle_->mh, data, slice) != MPG123_OK)
        return kConverterDecodeFailedStatus;
    // Set before decoding, because the library has taken the slice even if pump() then fails.
    usedBytes = slice;
    return pump(out, true);
}

AudioStatus Mpg123Decoder::drain(ConverterOutput& out) {
    // Ignores fullness, since no later call will fetch what remains. The resampler is flushed
    // after the last frames have gone through it, and the flush and the close happen even when
    // decoding failed; that status is still returned.
    AudioStatus status = pump(out, false);
    if (resampler_)
        out.flushResampler(*resampler_);
    // The next stream starts with a decoder that holds nothing.
    if (feed_ != Feed::Closed) {
        mpg123_close(handle_->mh);
        feed_ = Feed::Closed;
    }
    return status;
}

// Discards held input and resampler state without writing anything, unlike drain(). The resampler
// itself is kept, so takeFormat() can use it again if the rate is unchanged.
void Mpg123Decoder::reset() {
    if (feed_ != Feed::Closed) {
        mpg123_close(handle_->mh);
        feed_ = Feed::Closed;
    }
    if (resampler_)
        resampler_->reset();
}

} // namespace ondabar::audio
