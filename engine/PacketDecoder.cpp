#include "engine/PacketDecoder.h"

#include "platform/Log.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ondabar {

using namespace audio;

namespace {

// The one batch of a handleAudioPackets call, as the input procedure offers it.
struct ConverterInputRecord {
    // Set by the first call of the input procedure. One record serves every pass of a batch, so
    // the data is handed over once however many passes the output takes.
    bool done = false;
    uint32_t numberOfPackets = 0;
    AudioBuffer audioBuffer{};
    const AudioStreamPacketDescription* packetDescriptions = nullptr;
};

constexpr uint32_t kDefaultPacketBufferSize = 2048;

} // namespace

// The client is held by reference and must outlive the decoder.
PacketDecoder::PacketDecoder(PacketDecoderClient& client)
    : client_(client) {}

PacketDecoder::~PacketDecoder() = default;

// Clears everything that belongs to one stream before the new parser can call back. The converter
// and framesToDrop_ are left alone: the next item may share the format, and a pending drop is
// meant for the stream being opened.
AudioStatus PacketDecoder::openStream(uint32_t fileTypeHint, bool trimsGapless) {
    audioFileStream_.reset();
    fileTypeHint_ = fileTypeHint;
    trimsGapless_ = trimsGapless;
    packetTableInfo_.reset();
    window_ = {};
    windowKnown_ = false;
    position_ = 0;
    keepFrom_ = 0;
    endApplies_ = true;
    shortAudioLogged_ = false;
    const AudioStatus status =
        AudioFileStream::open(this, &PacketDecoder::fileStreamPropertyListener,
                              &PacketDecoder::fileStreamPacketsCallback, fileTypeHint, audioFileStream_);
    // A success status without a parser is turned into an error, so kAudioOK from here means that
    // audioFileStream_ is set.
    if (status != kAudioOK || !audioFileStream_) {
        audioFileStream_.reset();
        return status != kAudioOK ? status : kStreamErrorIllegalOperation;
    }
    return kAudioOK;
}

// The parser is destroyed at once, so this must not be called from a client callback that is still
// running inside parseBytes.
void PacketDecoder::closeStream() {
    audioFileStream_.reset();
}

AudioStatus PacketDecoder::parseBytes(uint32_t size, const void* bytes, uint32_t flags) {
    if (!audioFileStream_)
        return kStreamErrorIllegalOperation;
    return audioFileStream_->parseBytes(size, bytes, flags);
}

AudioStatus PacketDecoder::seek(int64_t packet, int64_t* outDataByteOffset, uint32_t* ioFlags) {
    if (!audioFileStream_)
        return kStreamErrorIllegalOperation;
    return audioFileStream_->seek(packet, outDataByteOffset, ioFlags);
}

void PacketDecoder::fileStreamPropertyListener(void* clientData, AudioFileStream* stream, uint32_t propertyId,
                                               uint32_t*) {
    static_cast<PacketDecoder*>(clientData)->handlePropertyChangeForFileStream(stream, propertyId);
}

void PacketDecoder::fileStreamPacketsCallback(void* clientData, uint32_t numberBytes, uint32_t numberPackets,
                                              const void* data,
                                              const AudioStreamPacketDescription* descriptions) {
    auto* self = static_cast<PacketDecoder*>(clientData);
    // Reporting comes before decoding, so the client sees a batch even when handleAudioPackets
    // then drops it.
    self->client_.packetsReported(numberBytes, numberPackets, data, descriptions);
    self->handleAudioPackets(data, numberBytes, numberPackets, descriptions);
}

void PacketDecoder::handlePropertyChangeForFileStream(AudioFileStream* stream, uint32_t propertyId) {
    client_.propertyReported(propertyId);
    switch (propertyId) {
    case kStreamPropertyAudioDataByteCount: {
        uint64_t value = 0;
        uint32_t size = sizeof value;
        if (stream->getProperty(propertyId, &size, &value) == kAudioOK)
            client_.audioDataByteCountReported(value);
        break;
    }
    case kStreamPropertyDataOffset: {
        int64_t value = 0;
        uint32_t size = sizeof value;
        if (stream->getProperty(propertyId, &size, &value) == kAudioOK)
            client_.dataOffsetReported(value);
        break;
    }
    case kStreamPropertyDataFormat:
        handleDataFormat(stream);
        break;
    case kStreamPropertyFormatList:
        handleFormatList(stream);
        break;
    case kStreamPropertyPacketTableInfo: {
        StreamPacketTableInfo info;
        uint32_t size = sizeof info;
        // The first table of a stream counts; one reported once its audio is being decoded
        // (a later link of a chain) cannot move a window already in use.
        if (trimsGapless_ && stream->getProperty(propertyId, &size, &info) == kAudioOK && !windowKnown_) {
            packetTableInfo_ = info;
            client_.packetTableInfoReported(info);
        }
        break;
    }
    case kStreamPropertyStreamTitle: {
        uint32_t size = 0;
        bool writable = false;
        if (stream->getPropertyInfo(propertyId, &size, &writable) != kAudioOK || size == 0)
            break;
        std::vector<char> text(size);
        if (stream->getProperty(propertyId, &size, text.data()) != kAudioOK)
            break;
        client_.streamTitleReported(std::string_view(text.data(), strnlen(text.data(), size)));
        break;
    }
    default:
        break;
    }
}

void PacketDecoder::handleDataFormat(AudioFileStream* stream) {
    AudioStreamBasicDescription format{};
    uint32_t size = sizeof format;
    stream->getProperty(kStreamPropertyDataFormat, &size, &format);
    // The packet size bound: the stream's upper bound, else its largest packet, else a default.
    uint32_t bound = 0;
    size = sizeof bound;
    if (stream->getProperty(kStreamPropertyPacketSizeUpperBound, &size, &bound) != kAudioOK || bound == 0) {
        // The failed query may have changed both variables, so they are set again before the
        // second one.
        bound = 0;
        size = sizeof bound;
        if (stream->getProperty(kStreamPropertyMaximumPacketSize, &size, &bound) != kAudioOK || bound == 0)
            bound = kDefaultPacketBufferSize;
    }
    client_.dataFormatReported(format, bound);
}

void PacketDecoder::handleFormatList(AudioFileStream* stream) {
    uint32_t size = 0;
    bool writable = false;
    if (stream->getPropertyInfo(kStreamPropertyFormatList, &size, &writable) != kAudioOK || size == 0)
        return;
    std::vector<uint8_t> bytes(size);
    if (stream->getProperty(kStreamPropertyFormatList, &size, bytes.data()) != kAudioOK || size == 0)
        return;
    // Only whole items are read: a tail shorter than one item is ignored, and `size` is what
    // getProperty last reported.
    for (size_t offset = 0; offset + sizeof(AudioFormatListItem) <= size;
         offset += sizeof(AudioFormatListItem)) {
        AudioFormatListItem item;
        std::memcpy(&item, bytes.data() + offset, sizeof item);
        if (item.mASBD.mFormatID == kFormatMPEG4AAC_HE || item.mASBD.mFormatID == kFormatMPEG4AAC_HEv2) {
            client_.formatListItemChosen(item.mASBD);
            return;
        }
    }
}

// The recorded format stays behind. createAudioConverter tests the pointer before it compares
// formats, so a leftover format is not mistaken for a live converter.
void PacketDecoder::destroyAudioConverter() {
    audioConverterRef_.reset();
}

void PacketDecoder::resetConverter() {
    if (audioConverterRef_)
        audioConverterRef_->reset();
}

void PacketDecoder::createAudioConverter(const AudioStreamBasicDescription& sourceFormat) {
    if (audioConverterRef_ && sameFormat(sourceFormat, audioConverterAudioStreamBasicDescription_)) {
        audioConverterRef_->reset();
        return;
    }
    // The old converter goes before the new one is tried, so after a failure there is none and
    // batches are dropped instead of being decoded with the wrong format.
    destroyAudioConverter();
    std::unique_ptr<AudioConverter> converter;
    const AudioStatus status =
        AudioConverter::create(sourceFormat, canonicalAudioStreamBasicDescription, converter);
    if (status != kAudioOK || !converter) {
        // Forget the format too, so that a later item of the same format tries again.
        audioConverterAudioStreamBasicDescription_ = {};
        client_.converterFailed(status != kAudioOK ? status : kConverterFormatNotSupportedStatus);
        return;
    }
    audioConverterRef_ = std::move(converter);
    audioConverterAudioStreamBasicDescription_ = sourceFormat;
    // ADTS frames carry their configuration; without a parser there is no cookie to ask for.
    if (fileTypeHint_ == kFileTypeADTS || !audioFileStream_)
        return;
    uint32_t size = 0;
    bool writable = false;
    // A stream without a cookie is normal, so this returns without reporting a failure. A cookie
    // that the converter refuses is reported below, but the converter is kept.
    if (audioFileStream_->getPropertyInfo(kStreamPropertyMagicCookieData, &size, &writable) != kAudioOK)
        return;
    std::vector<uint8_t> cookie(size);
    if (audioFileStream_->getProperty(kStreamPropertyMagicCookieData, &size, cookie.data()) != kAudioOK)
        return;
    if (const AudioStatus cookieStatus =
            audioConverterRef_->setProperty(kConverterPropertyDecompressionMagicCookie, cookie.data(), size);
        cookieStatus != kAudioOK)
        client_.converterFailed(cookieStatus);
}

AudioStatus PacketDecoder::converterInputCallback(AudioConverter*, uint32_t* ioNumberDataPackets,
                                                  AudioBufferList* ioData,
                                                  AudioStreamPacketDescription** outPacketDescriptions,
                                                  void* userData) {
    auto* record = static_cast<ConverterInputRecord*>(userData);
    if (record->done)
        return kInputExhaustedStatus;
    // The buffer is passed by pointer, not copied here, so the caller's data must stay valid until
    // handleAudioPackets returns.
    ioData->mNumberBuffers = 1;
    ioData->mBuffers[0] = record->audioBuffer;
    if (outPacketDescriptions)
        *outPacketDescriptions = const_cast<AudioStreamPacketDescription*>(record->packetDescriptions);
    *ioNumberDataPackets = record->numberOfPackets;
    record->done = true;
    return kAudioOK;
}

// Settles the window at the first call made with a converter, and returns the same one until
// openStream clears it. Before that it answers the default window and stays unsettled, so a later
// call can still settle it.
const GaplessWindow& PacketDecoder::gaplessWindow() {
    if (windowKnown_ || !audioConverterRef_)
        return window_;
    // Set even when there is no packet table: from here on decoding may have begun, and a table
    // reported later is ignored.
    windowKnown_ = true;
    if (packetTableInfo_) {
        window_ = gaplessWindowFor(*packetTableInfo_, audioConverterAudioStreamBasicDescription_.mSampleRate);
        if (window_.clamped)
            logf("AudioConverter: the stream's gapless figures (priming %d, remainder %d, valid %lld frames) "
                 "do not fit any stream; cut to fit",
                 packetTableInfo_->primingFrames, packetTableInfo_->remainderFrames,
                 static_cast<long long>(packetTableInfo_->validFrames));
    }
    // Only ever raised, so a later starting point already set by restartAt survives.
    keepFrom_ = std::max(keepFrom_, window_.audioStart);
    return window_;
}

// Changes only the bookkeeping; the caller resets the converter. For example, with audioStart at
// 1000, restartAt(44100, 45000, true) sets keepFrom_ to 45000, so the next 900 frames are decoded
// but not kept.
void PacketDecoder::restartAt(uint64_t position, uint64_t keepFrom, bool positionExact) {
    const GaplessWindow& window = gaplessWindow();
    position_ = position;
    keepFrom_ = std::max(keepFrom, window.audioStart);
    endApplies_ = positionExact;
}

void PacketDecoder::drain() {
    // A batch of zero packets offered with kAudioOK tells the converter that its input has ended,
    // whereas kInputExhaustedStatus only means there is no more for now. The client's
    // packetsAccepted is therefore also called with 0 and null.
    handleAudioPackets(nullptr, 0, 0, nullptr);
    // A stream that ended inside its priming played nothing: say why, once.
    if (windowKnown_ && position_ > 0 && position_ < window_.audioStart && !shortAudioLogged_) {
        shortAudioLogged_ = true;
        logf("AudioConverter: the stream's priming (%llu frames) is longer than its audio (%llu frames); "
             "nothing of it is played",
             static_cast<unsigned long long>(window_.audioStart), static_cast<unsigned long long>(position_));
    }
}

void PacketDecoder::handleAudioPackets(const void* data, uint32_t numberBytes, uint32_t numberPackets,
                                       const AudioStreamPacketDescription* packetDescriptions) {
    // The converter is checked only here, so the client must not destroy it from reserveFrames or
    // commitFrames while the loop below is running.
    if (!audioConverterRef_ || !client_.acceptsPackets())
        return;
    gaplessWindow();
    ConverterInputRecord record;
    record.numberOfPackets = numberPackets;
    record.audioBuffer.mNumberChannels = audioConverterAudioStreamBasicDescription_.mChannelsPerFrame;
    record.audioBuffer.mDataByteSize = numberBytes;
    record.audioBuffer.mData = const_cast<void*>(data);
    record.packetDescriptions = packetDescriptions;
    client_.packetsAccepted(numberPackets, packetDescriptions);

    for (;;) {
        PcmRegion room;
        if (!client_.reserveFrames(room))
            return;
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = canonicalAudioStreamBasicDescription.mChannelsPerFrame;
        uint32_t produced = 0;
        AudioStatus status = kAudioOK;
        const auto fill = [&](uint8_t* at, uint32_t frames) {
            list.mBuffers[0].mData = at;
            list.mBuffers[0].mDataByteSize = frames * canonicalAudioStreamBasicDescription.mBytesPerFrame;
            // In: the frames that fit. Out: the frames written, which are counted below even when
            // the fill ended with kInputExhaustedStatus.
            uint32_t ioFrames = frames;
            status = audioConverterRef_->fillComplexBuffer(converterInputCallback, &record, &ioFrames, &list,
                                                           nullptr);
            produced += ioFrames;
        };
        // The second run is filled only if the first ended with kAudioOK. With runs of 300 and 200
        // frames, a full first fill and a second that runs out of input after 120 give 420
        // produced frames.
        fill(room.first, room.firstFrames);
        if (status == kAudioOK && room.secondFrames > 0)
            fill(room.second, room.secondFrames);
        if (status != kAudioOK && status != kInputExhaustedStatus) {
            client_.conversionFailed(status);
            return;
        }
        // The commit may be of 0 frames when a whole pass is trimmed away. The test below looks at
        // `produced`, not at what was kept, so such a pass does not end the batch.
        client_.commitFrames(trimFrames(room, produced));
        // A fill that produced nothing holds no more of this batch; do not spin on it.
        if (status == kInputExhaustedStatus || produced == 0)
            return;
    }
}

uint32_t PacketDecoder::trimFrames(const PcmRegion& room, uint32_t produced) {
    if (produced == 0)
        return 0;
    // The window is applied first, so framesToDrop_ is spent only on frames that would have been
    // kept, not on priming or padding. If the window leaves skip 10 and count 90 and 30 frames are
    // still to drop, the result is skip 40 and count 60.
    KeptFrames k = keptFrames(position_, produced, keepFrom_, endApplies_ ? window_.audioEnd : std::nullopt);
    // Advances by all produced frames, kept or not, because it counts the stream's decoded
    // timeline and not what the client received.
    position_ += produced;
    const auto dropped = static_cast<uint32_t>(std::min<uint64_t>(k.count, framesToDrop_));
    framesToDrop_ -= dropped;
    k.skip += dropped;
    k.count -= dropped;
    if (k.skip == 0)
        return k.count;
    const uint32_t skip = k.skip;
    const uint32_t kept = k.count;
    // Frame j of the room: in its first run, then in its second. The kept frames move down in
    // ascending order, in pieces contiguous at both ends; a piece is only ever written below
    // where the frames still to be moved are read.
    constexpr uint32_t bytesPerFrame = PcmRingBuffer::kFrameSizeInBytes;
    const auto at = [&](uint32_t j) {
        return j < room.firstFrames ? room.first + static_cast<size_t>(j) * bytesPerFrame
                                    : room.second + static_cast<size_t>(j - room.firstFrames) * bytesPerFrame;
    };
    // Frames from j to the end of the run that holds it, which limits how far one copy may go.
    const auto runLeft = [&](uint32_t j) {
        return j < room.firstFrames ? room.firstFrames - j : room.frames() - j;
    };
    // With runs of 100 and 50 frames, all 150 produced and 30 skipped, 120 are kept in three
    // pieces: 70 from frame 30 to 0, 30 from 100 to 70, and 20 from 130 to 100. With nothing kept
    // the loop does not run.
    for (uint32_t done = 0; done < kept;) {
        const uint32_t from = skip + done;
        const uint32_t n = std::min({kept - done, runLeft(from), runLeft(done)});
        // Source and destination overlap when a piece is longer than the skip, as the 70 frames
        // moved down by 30 are, so memcpy would not do.
        std::memmove(at(done), at(from), static_cast<size_t>(n) * bytesPerFrame);
        done += n;
    }
    return kept;
}

} // namespace ondabar
