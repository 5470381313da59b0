#include "platform/audio/AudioFileStream.h"

#include "platform/Log.h"
#include "platform/audio/ContainerParser.h"
#include "platform/audio/ParserBytes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ondabar::audio {
namespace {

// A batch is delivered when it holds this many bytes or packets.
constexpr size_t kMaxBatchBytes = 128u * 1024;
// Limits the number of descriptions, so that very small packets do not build up a long list before
// the byte limit is reached.
constexpr size_t kMaxBatchPackets = 1024;
// Without a usable hint, the content is searched this far for a frame sync before giving up.
constexpr size_t kMaxSniffScanBytes = 64u * 1024;
// Bytes needed to recognise any container signature, and an ID3v2 tag header.
constexpr size_t kSignatureBytes = 12;
constexpr size_t kId3HeaderBytes = 10;

// Decides how getProperty treats a buffer of the wrong size: Fixed demands room for the full
// value, Variable truncates, and ItemList truncates to whole items.
enum class PropertyKind { Fixed, Variable, ItemList };

struct PropertyShape {
    uint32_t id;
    PropertyKind kind;
    uint32_t sizeBytes; // fixed size, or item size of a list
};

constexpr PropertyShape kPropertyShapes[] = {
    {kStreamPropertyReadyToProducePackets, PropertyKind::Fixed, 4},
    {kStreamPropertyFileFormat, PropertyKind::Fixed, 4},
    {kStreamPropertyDataFormat, PropertyKind::Fixed, sizeof(AudioStreamBasicDescription)},
    {kStreamPropertyFormatList, PropertyKind::ItemList, sizeof(AudioFormatListItem)},
    {kStreamPropertyMagicCookieData, PropertyKind::Variable, 1},
    {kStreamPropertyAudioDataByteCount, PropertyKind::Fixed, 8},
    {kStreamPropertyAudioDataPacketCount, PropertyKind::Fixed, 8},
    {kStreamPropertyMaximumPacketSize, PropertyKind::Fixed, 4},
    {kStreamPropertyDataOffset, PropertyKind::Fixed, 8},
    {kStreamPropertyPacketSizeUpperBound, PropertyKind::Fixed, 4},
    {kStreamPropertyBitRate, PropertyKind::Fixed, 4},
    {kStreamPropertyPacketTableInfo, PropertyKind::Fixed, sizeof(StreamPacketTableInfo)},
    {kStreamPropertyStreamTitle, PropertyKind::Variable, 1},
};

const PropertyShape* shapeOf(uint32_t id) {
    for (const auto& shape : kPropertyShapes) {
        if (shape.id == id)
            return &shape;
    }
    return nullptr;
}

bool entryTakesHint(const ContainerParserEntry& entry, uint32_t fileType) {
    if (fileType == 0)
        return false;
    return std::any_of(entry.fileTypes.begin(), entry.fileTypes.end(),
                       [fileType](const ContainerFileType& type) { return type.code == fileType; });
}

class StreamImpl final : public AudioFileStream, private ParserOutput {
public:
    StreamImpl(void* clientData, StreamPropertyListener listener, StreamPacketsCallback packets,
               uint32_t hint)
        : clientData_(clientData)
        , listener_(listener)
        , packetsCallback_(packets)
        , fileTypeHint_(hint) {}

    AudioStatus parseBytes(uint32_t size, const void* data, uint32_t flags) override;
    AudioStatus seek(int64_t packetOffset, int64_t* outDataByteOffset, uint32_t* ioFlags) override;
    AudioStatus getPropertyInfo(uint32_t propertyId, uint32_t* outSize, bool* outWritable) override;
    AudioStatus getProperty(uint32_t propertyId, uint32_t* ioSize, void* outData) override;
    StreamParseFailure failure() const override { return failure_; }
    uint64_t unusedByteCount() const override { return buffer_.size() - readPos_; }

private:
    // The value is kept as raw bytes, exactly as the parser supplied them.
    struct Property {
        uint32_t id;
        std::vector<uint8_t> value;
    };

    // ParserOutput
    bool setProperty(uint32_t propertyId, const void* value, uint32_t sizeBytes) override;
    bool hasProperty(uint32_t propertyId) const override { return findProperty(propertyId) != nullptr; }
    void addPacket(const uint8_t* data, uint32_t sizeBytes, uint32_t variableFrames) override;
    void addConstantSizePackets(const uint8_t* data, uint32_t packetCount, uint32_t bytesPerPacket) override;
    void flushPackets() override;

    const Property* findProperty(uint32_t id) const;
    void ensureReady();
    void deliver(uint32_t bytes, uint32_t packets, const void* data,
                 const AudioStreamPacketDescription* descriptions);
    // Runs the parser (or the format choice) over region[0, size); returns the bytes used up.
    size_t run(const uint8_t* region, size_t size);
    // Picks the parser from the first bytes. Returns false while more bytes are needed.
    bool chooseParser(const uint8_t* region, size_t size);
    void choose(const ContainerParserEntry& entry, uint32_t fileType);
    void resetInput();
    // Stops the stream with `status`: records where and why, and logs it (once: a failed stream
    // parses nothing more).
    void fail(AudioStatus status, const char* reason, int64_t byteOffset);

    void* const clientData_;
    const StreamPropertyListener listener_;
    const StreamPacketsCallback packetsCallback_;
    const uint32_t fileTypeHint_;

    std::unique_ptr<ContainerParser> parser_;
    const char* parserName_ = "stream";
    // Once this is not kAudioOK it is never set back, and parseBytes and seek return it at once.
    AudioStatus status_ = kAudioOK;
    StreamParseFailure failure_;
    // True while client code runs. It protects buffer_ and the batch vectors, whose memory is
    // being read during the callback, from being changed by a nested call.
    bool inCallback_ = false;

    // Unused input: buffer_[readPos_, end) starts at absolute stream offset streamOffset_.
    std::vector<uint8_t> buffer_;
    size_t readPos_ = 0;
    // Moves forward with every byte consumed or skipped, so it names the absolute position of the
    // next unused byte. Only seek sets it outright.
    int64_t streamOffset_ = 0;
    // Bytes still to be dropped from input that has not arrived yet.
    uint64_t pendingSkipBytes_ = 0;
    // The least number of unused bytes worth calling the parser with again; 0 when it may be
    // called at any time.
    size_t neededBytes_ = 0;
    // How far the search for a frame sync has come, counted from the first unused byte, so that
    // positions already ruled out are not tried again.
    size_t sniffPos_ = 0;

    std::vector<Property> properties_;
    // Packets waiting to be delivered. The start offsets in batchDescriptions_ count from the
    // front of batchBytes_, so the two are filled and cleared together.
    std::vector<uint8_t> batchBytes_;
    std::vector<AudioStreamPacketDescription> batchDescriptions_;
};

AudioStatus StreamImpl::parseBytes(uint32_t size, const void* data, uint32_t flags) {
    if (inCallback_)
        return kStreamErrorIllegalOperation;
    if (status_ != kAudioOK)
        return status_;
    if (size > 0 && data == nullptr)
        return kStreamErrorIllegalOperation;
    // The leftovers do not connect with the new bytes and are dropped before these are looked at.
    // The chosen parser and the known properties stay.
    if (flags & kStreamParseFlagDiscontinuity) {
        resetInput();
        if (parser_)
            parser_->discontinuity();
    }
    const auto* input = static_cast<const uint8_t*>(data);
    size_t inputSize = size;
    // Takes an outstanding skip out of the new input first. With 1000 bytes to skip and 300
    // arriving, all 300 are dropped, 700 remain and streamOffset_ grows by 300.
    if (pendingSkipBytes_ > 0) {
        const size_t skipped = static_cast<size_t>(std::min<uint64_t>(pendingSkipBytes_, inputSize));
        input += skipped;
        inputSize -= skipped;
        pendingSkipBytes_ -= skipped;
        streamOffset_ += static_cast<int64_t>(skipped);
    }
    if (inputSize == 0)
        return status_;

    const size_t buffered = buffer_.size() - readPos_;
    if (buffered == 0) {
        // Parse straight from the caller's bytes and keep only the unused tail.
        buffer_.clear();
        readPos_ = 0;
        const size_t used = run(input, inputSize);
        if (used < inputSize)
            buffer_.assign(input + used, input + inputSize);
    } else {
        buffer_.insert(buffer_.end(), input, input + inputSize);
        // The pointer into buffer_ stays good throughout run, because nothing run calls appends to
        // or clears the buffer.
        const size_t used = run(buffer_.data() + readPos_, buffer_.size() - readPos_);
        readPos_ += used;
        if (readPos_ == buffer_.size()) {
            buffer_.clear();
            readPos_ = 0;
        } else if (readPos_ > buffer_.size() / 2) {
            // Moves the tail to the front only when more than half the buffer is used up, so fewer
            // bytes are moved than were consumed. With 100 bytes buffered, a readPos_ of 40 is
            // left alone and 60 moves the last 40.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readPos_));
            readPos_ = 0;
        }
    }
    // Has to come before resetInput, which empties the batch: packets found ahead of an error are
    // still delivered. It also means no finished packet waits for the next call.
    flushPackets();
    if (status_ != kAudioOK)
        resetInput();
    return status_;
}

// Returns how many bytes of region are finished with; parseBytes keeps the rest. It stops at the
// end of the region, on a failure, or when the next step needs more bytes than there are.
size_t StreamImpl::run(const uint8_t* region, size_t size) {
    size_t pos = 0;
    while (status_ == kAudioOK && pos < size) {
        const size_t available = size - pos;
        if (!parser_) {
            // A leading ID3v2 tag can precede any format (MPEG audio, ADTS, FLAC, ...): skip it,
            // then let the bytes after it decide.
            if (available < kId3HeaderBytes)
                break;
            if (const uint64_t tagBytes = id3v2TagSize(region + pos)) {
                // The tag may reach past the bytes at hand. Of a 5000-byte tag with 1200
                // available, 1200 are passed now and 3800 go to pendingSkipBytes_. Otherwise the
                // loop comes round again, so several tags in a row are skipped too.
                const size_t skipped = static_cast<size_t>(std::min<uint64_t>(tagBytes, available));
                pos += skipped;
                streamOffset_ += static_cast<int64_t>(skipped);
                pendingSkipBytes_ = tagBytes - skipped;
                // The scan position counts from the first unused byte, which has just moved.
                sniffPos_ = 0;
                continue;
            }
            // False means either too few bytes or a failed stream; both end this run. After true
            // the loop condition still checks status_, since making the parser can fail.
            if (!chooseParser(region + pos, available))
                break;
            continue;
        }
        // The parser has already said it can do nothing with so little, so it is not asked again
        // for each small arrival.
        if (neededBytes_ > available)
            break;
        const uint8_t* at = region + pos;
        const ParseStep step = parser_->parse(at, available, streamOffset_, *this);
        if (step.status != kAudioOK) {
            const uint8_t* where = step.error.at;
            // The parser's error pointer is used only if it lies within this region; otherwise the
            // failure is reported at the position where this parse step began.
            const size_t into =
                where && where >= at && where <= at + available ? static_cast<size_t>(where - at) : 0;
            fail(step.status, step.error.reason ? step.error.reason : "the data cannot be parsed",
                 streamOffset_ + static_cast<int64_t>(into));
            break;
        }
        // Clamped, so a parser that claims more than it was given cannot push pos beyond the
        // region.
        const size_t consumed = std::min(step.consumedBytes, available);
        pos += consumed;
        streamOffset_ += static_cast<int64_t>(consumed);
        if (step.skipBytes > 0) {
            // Skips what is here and leaves the rest for later calls. Large chunks can thus be
            // passed over without ever being buffered.
            const size_t skipped = static_cast<size_t>(std::min<uint64_t>(step.skipBytes, size - pos));
            pos += skipped;
            streamOffset_ += static_cast<int64_t>(skipped);
            pendingSkipBytes_ = step.skipBytes - skipped;
        }
        if (consumed == 0 && step.skipBytes == 0) {
            // Nothing done: wait for more bytes, never for more than the stream may hold.
            const size_t needed = std::max(step.neededBytes, available + 1);
            // Refusing here bounds the memory the stream can be made to hold while it waits.
            if (needed > kMaxBufferedBytes) {
                fail(kStreamErrorInvalidFile, "a header or packet larger than the stream may hold",
                     streamOffset_);
                break;
            }
            neededBytes_ = needed;
            break;
        }
        // Progress was made, so the earlier demand no longer applies to the new position.
        neededBytes_ = 0;
    }
    return pos;
}

bool StreamImpl::chooseParser(const uint8_t* region, size_t size) {
    if (size < kSignatureBytes)
        return false;
    const auto parsers = containerParsers();
    for (const auto& entry : parsers) {
        if (!entry.sniffSignature)
            continue;
        const SniffResult result = entry.sniffSignature(region, size);
        if (result == SniffResult::NeedMoreData)
            return false;
        if (result == SniffResult::Match) {
            choose(entry,
                   entryTakesHint(entry, fileTypeHint_) ? fileTypeHint_ : entry.fileTypes.front().code);
            return true;
        }
    }
    const ContainerParserEntry* hinted = nullptr;
    for (const auto& entry : parsers) {
        if (entry.sniffSync && entryTakesHint(entry, fileTypeHint_))
            hinted = &entry;
    }
    // Sync-word formats: the first position where a frame is confirmed decides; the hinted
    // parser is asked first at every position. Decisions depend on the bytes only.
    while (sniffPos_ < size && sniffPos_ < kMaxSniffScanBytes) {
        const uint8_t* at = region + sniffPos_;
        const size_t left = size - sniffPos_;
        if (hinted) {
            const SniffResult result = hinted->sniffSync(at, left);
            if (result == SniffResult::NeedMoreData)
                return false;
            if (result == SniffResult::Match) {
                choose(*hinted, fileTypeHint_);
                return true;
            }
        }
        for (const auto& entry : parsers) {
            if (!entry.sniffSync || &entry == hinted)
                continue;
            const SniffResult result = entry.sniffSync(at, left);
            if (result == SniffResult::NeedMoreData)
                return false;
            if (result == SniffResult::Match) {
                choose(entry, entry.fileTypes.front().code);
                return true;
            }
        }
        ++sniffPos_;
    }
    if (sniffPos_ < kMaxSniffScanBytes)
        return false;
    if (hinted) {
        // The hint names a sync-word format; its parser skips what it cannot use.
        choose(*hinted, fileTypeHint_);
        return true;
    }
    fail(kStreamErrorUnsupportedFileType, "no known container signature or frame sync in the first 64 KiB",
         streamOffset_);
    return false;
}

// Failure is recorded in status_ and not returned, so callers have to look there. parserName_
// changes only on success, and a failure to make the parser is logged under the default name.
void StreamImpl::choose(const ContainerParserEntry& entry, uint32_t fileType) {
    parser_ = entry.create(fileType);
    if (!parser_) {
        fail(kStreamErrorUnsupportedFileType, "the container parser cannot be made", streamOffset_);
        return;
    }
    parserName_ = entry.name;
    setFileFormat(fileType);
}

void StreamImpl::fail(AudioStatus status, const char* reason, int64_t byteOffset) {
    status_ = status;
    failure_ = {status, byteOffset, parserName_, reason};
    logf("AudioFileStream: %s: %s at byte %lld (%s)", parserName_, reason, static_cast<long long>(byteOffset),
         fourCCText(static_cast<uint32_t>(status)));
}

// Forgets unused input, outstanding demands and undelivered packets. The parser, the properties,
// status_ and streamOffset_ are kept; seek, which jumps elsewhere, sets the offset itself
// afterwards.
void StreamImpl::resetInput() {
    buffer_.clear();
    readPos_ = 0;
    pendingSkipBytes_ = 0;
    neededBytes_ = 0;
    sniffPos_ = 0;
    batchBytes_.clear();
    batchDescriptions_.clear();
}

// Moves only the bookkeeping: it works out where the packet starts, and the caller then has to
// supply bytes from that place. The offset handed back is relative to the start of the audio data.
AudioStatus StreamImpl::seek(int64_t packetOffset, int64_t* outDataByteOffset, uint32_t* ioFlags) {
    if (inCallback_ || outDataByteOffset == nullptr || ioFlags == nullptr)
        return kStreamErrorIllegalOperation;
    if (status_ != kAudioOK)
        return status_;
    // Without a parser nothing is known about where packets lie.
    if (!parser_)
        return kStreamErrorDataUnavailable;
    if (packetOffset < 0)
        return kStreamErrorInvalidPacketOffset;
    int64_t byteOffset = 0;
    bool estimated = false;
    // The parser is asked before anything is dropped, so when it refuses, the buffered input is
    // still there.
    const AudioStatus result = parser_->seek(packetOffset, byteOffset, estimated);
    if (result != kAudioOK)
        return result;
    resetInput();
    int64_t dataOffset = 0;
    // The stored value is known to be 8 bytes, because setProperty refuses any other size for it.
    // If the property is absent, the data is taken to begin at 0.
    if (const Property* property = findProperty(kStreamPropertyDataOffset))
        std::memcpy(&dataOffset, property->value.data(), sizeof dataOffset);
    // With data starting at 44 and a packet 1000 bytes into it, the stream position becomes 1044
    // while the caller receives 1000.
    streamOffset_ = dataOffset + byteOffset;
    *outDataByteOffset = byteOffset;
    if (estimated)
        *ioFlags |= kStreamSeekFlagOffsetIsEstimated;
    else
        *ioFlags &= ~kStreamSeekFlagOffsetIsEstimated;
    return kAudioOK;
}

// The pointer is good only until the next new property, since growing properties_ may move its
// elements.
const StreamImpl::Property* StreamImpl::findProperty(uint32_t id) const {
    for (const auto& property : properties_) {
        if (property.id == id)
            return &property;
    }
    return nullptr;
}

AudioStatus StreamImpl::getPropertyInfo(uint32_t propertyId, uint32_t* outSize, bool* outWritable) {
    const Property* property = findProperty(propertyId);
    // Separates a known property that has not been found yet from an id this stream knows nothing
    // of.
    if (!property)
        return shapeOf(propertyId) ? kStreamErrorValueUnknown : kStreamErrorUnsupportedProperty;
    if (outSize)
        *outSize = static_cast<uint32_t>(property->value.size());
    if (outWritable)
        *outWritable = false;
    return kAudioOK;
}

AudioStatus StreamImpl::getProperty(uint32_t propertyId, uint32_t* ioSize, void* outData) {
    // Properties a parser adds beyond the known ones are read as plain bytes.
    static constexpr PropertyShape kOtherShape{0, PropertyKind::Variable, 1};
    const PropertyShape* shape = shapeOf(propertyId);
    const Property* property = findProperty(propertyId);
    if (!property)
        return shape ? kStreamErrorValueUnknown : kStreamErrorUnsupportedProperty;
    if (!shape)
        shape = &kOtherShape;
    if (ioSize == nullptr || outData == nullptr)
        return kStreamErrorIllegalOperation;
    const auto stored = static_cast<uint32_t>(property->value.size());
    uint32_t copied = stored;
    switch (shape->kind) {
    case PropertyKind::Fixed:
        // Nothing is copied and *ioSize is left alone when a fixed value does not fit.
        if (*ioSize < stored)
            return kStreamErrorBadPropertySize;
        break;
    case PropertyKind::Variable:
        // A short buffer gets the beginning of the value, and *ioSize tells how much was written.
        copied = std::min(*ioSize, stored);
        break;
    case PropertyKind::ItemList:
        // Rounds down to whole items. If an item took 40 bytes, a 100-byte buffer would receive 80
        // bytes, or two items.
        copied = std::min(*ioSize, stored) / shape->sizeBytes * shape->sizeBytes;
        break;
    }
    if (copied > 0)
        std::memcpy(outData, property->value.data(), copied);
    *ioSize = copied;
    return kAudioOK;
}

// Stores a value and tells the listener. False means the value was refused; true covers both a
// stored value and one equal to what was there, which raises no second event.
bool StreamImpl::setProperty(uint32_t propertyId, const void* value, uint32_t sizeBytes) {
    // An empty value is no value: it is not stored and raises no event.
    if (sizeBytes == 0 || sizeBytes > kMaxBufferedBytes || value == nullptr)
        return false;
    const PropertyShape* shape = shapeOf(propertyId);
    // Enforced on entry so that readers such as seek can copy fixed values without checking their
    // length.
    if (shape && shape->kind == PropertyKind::Fixed && sizeBytes != shape->sizeBytes)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(value);
    Property* property = nullptr;
    for (auto& candidate : properties_) {
        if (candidate.id == propertyId)
            property = &candidate;
    }
    // Parsers may repeat a property freely: the same bytes again neither break up the current
    // batch nor reach the listener.
    if (property && property->value.size() == sizeBytes &&
        (sizeBytes == 0 || std::memcmp(property->value.data(), bytes, sizeBytes) == 0))
        return true;
    // Packets found before this property belong before its event.
    flushPackets();
    if (!property) {
        properties_.push_back({propertyId, {}});
        property = &properties_.back();
    }
    // Stored before the listener runs, so that the listener can read the new value with
    // getProperty during its call.
    property->value.assign(bytes, bytes + sizeBytes);
    uint32_t flags = kStreamPropertyFlagPropertyIsCached;
    inCallback_ = true;
    listener_(clientData_, this, propertyId, &flags);
    inCallback_ = false;
    return true;
}

// Called ahead of every packet, so the client learns that packets are coming before the first one.
// The check keeps it to one announcement even if the parser made it itself.
void StreamImpl::ensureReady() {
    if (!hasProperty(kStreamPropertyReadyToProducePackets))
        setReadyToProducePackets();
}

// Every packet callback goes through here, so the re-entry guard is always raised around it. The
// data and description pointers belong to this stream, the parser or the parseBytes caller, and
// the call returns before they are reused.
void StreamImpl::deliver(uint32_t bytes, uint32_t packets, const void* data,
                         const AudioStreamPacketDescription* descriptions) {
    inCallback_ = true;
    packetsCallback_(clientData_, bytes, packets, data, descriptions);
    inCallback_ = false;
}

void StreamImpl::addPacket(const uint8_t* data, uint32_t sizeBytes, uint32_t variableFrames) {
    ensureReady();
    // A packet larger than a whole batch is delivered directly from the parser's bytes, without a
    // copy. The waiting packets go out first to keep the order.
    if (sizeBytes > kMaxBatchBytes) {
        flushPackets();
        const AudioStreamPacketDescription description{0, variableFrames, sizeBytes};
        deliver(sizeBytes, 1, data, &description);
        return;
    }
    // Flushes before adding, so a batch never exceeds either limit. With 130000 bytes waiting, a
    // 2000-byte packet would pass 131072, so the waiting bytes go out and the packet starts a new
    // batch at offset 0.
    if (batchBytes_.size() + sizeBytes > kMaxBatchBytes || batchDescriptions_.size() >= kMaxBatchPackets)
        flushPackets();
    // One reservation serves all later batches, because clearing a vector keeps its capacity.
    if (batchBytes_.capacity() < kMaxBatchBytes)
        batchBytes_.reserve(kMaxBatchBytes);
    // The description is added first: until the bytes are appended, the size of batchBytes_ is the
    // packet's start offset.
    batchDescriptions_.push_back({static_cast<int64_t>(batchBytes_.size()), variableFrames, sizeBytes});
    batchBytes_.insert(batchBytes_.end(), data, data + sizeBytes);
}

// Hands over runs of equal packets straight from the parser's memory, with no copy and no
// descriptions; a null description pointer tells the client to split by the format's packet size.
void StreamImpl::addConstantSizePackets(const uint8_t* data, uint32_t packetCount, uint32_t bytesPerPacket) {
    if (packetCount == 0 || bytesPerPacket == 0)
        return;
    ensureReady();
    // Packets gathered earlier come before these in the stream.
    flushPackets();
    // A batch's byte count must fit its 32-bit field.
    const uint32_t maxPackets = std::numeric_limits<uint32_t>::max() / 2 / bytesPerPacket;
    while (packetCount > 0) {
        // At least one packet goes out per turn, so the loop ends even if a single packet is
        // larger than that ceiling.
        const uint32_t count = std::min(packetCount, std::max<uint32_t>(maxPackets, 1));
        deliver(count * bytesPerPacket, count, data, nullptr);
        // Widened before multiplying, so the pointer step is computed in size_t.
        data += static_cast<size_t>(count) * bytesPerPacket;
        packetCount -= count;
    }
}

// Delivers the waiting batch as one callback, or does nothing if there is none. The vectors are
// cleared only after the callback, which reads from them.
void StreamImpl::flushPackets() {
    if (batchDescriptions_.empty())
        return;
    deliver(static_cast<uint32_t>(batchBytes_.size()), static_cast<uint32_t>(batchDescriptions_.size()),
            batchBytes_.data(), batchDescriptions_.data());
    batchBytes_.clear();
    batchDescriptions_.clear();
}

} // namespace

AudioStatus AudioFileStream::open(void* clientData, StreamPropertyListener propertyListener,
                                  StreamPacketsCallback packetsCallback, uint32_t fileTypeHint,
                                  std::unique_ptr<AudioFileStream>& out) {
    // Cleared first, so a refused call leaves the caller with no stream, not an old one.
    out.reset();
    // Both callbacks are later called without a null check, so both are required here.
    if (!propertyListener || !packetsCallback)
        return kStreamErrorIllegalOperation;
    // No parser is made yet: the hint is only stored, and the choice waits for the first bytes.
    out = std::make_unique<StreamImpl>(clientData, propertyListener, packetsCallback, fileTypeHint);
    return kAudioOK;
}

} // namespace ondabar::audio
