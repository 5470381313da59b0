// Stream parser events, the converter, and decoding packet batches into the PCM ring buffer.
// Everything here runs on the playback thread, inside AudioFileStream::parseBytes.

#include "engine/AudioPlayerInternals.h"

#include <cassert>
#include <cstring>
#include <vector>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

namespace {

constexpr audio::AudioStatus kInputExhaustedStatus = 100;

struct ConverterInputRecord {
    bool done = false;
    uint32_t numberOfPackets = 0;
    audio::AudioBuffer audioBuffer{};
    const audio::AudioStreamPacketDescription* packetDescriptions = nullptr;
};

audio::AudioStatus converterInputCallback(audio::AudioConverter*, uint32_t* ioNumberDataPackets,
                                          audio::AudioBufferList* ioData,
                                          audio::AudioStreamPacketDescription** outPacketDescriptions,
                                          void* userData) {
    auto* record = static_cast<ConverterInputRecord*>(userData);
    if (record->done)
        return kInputExhaustedStatus;
    ioData->mNumberBuffers = 1;
    ioData->mBuffers[0] = record->audioBuffer;
    if (outPacketDescriptions)
        *outPacketDescriptions = const_cast<audio::AudioStreamPacketDescription*>(record->packetDescriptions);
    *ioNumberDataPackets = record->numberOfPackets;
    record->done = true;
    return audio::kAudioOK;
}

} // namespace

void RPLAudioPlayer::Internals::fileStreamPropertyListener(void* clientData, audio::AudioFileStream* stream,
                                                           uint32_t propertyId, uint32_t*) {
    static_cast<RPLAudioPlayer*>(clientData)
        ->internals_->handlePropertyChangeForFileStream(stream, propertyId);
}

void RPLAudioPlayer::Internals::fileStreamPacketsCallback(
    void* clientData, uint32_t numberBytes, uint32_t numberPackets, const void* data,
    const audio::AudioStreamPacketDescription* descriptions) {
    static_cast<RPLAudioPlayer*>(clientData)
        ->internals_->handleAudioPackets(data, numberBytes, numberPackets, descriptions);
}

void RPLAudioPlayer::Internals::handlePropertyChangeForFileStream(audio::AudioFileStream* stream,
                                                                  uint32_t propertyId) {
    const auto entry = readingEntry();
    if (!entry)
        return;
    switch (propertyId) {
    case audio::kStreamPropertyAudioDataByteCount: {
        uint64_t value = 0;
        uint32_t size = sizeof value;
        if (stream->getProperty(propertyId, &size, &value) == audio::kAudioOK) {
            std::lock_guard lock(playerMutex);
            entry->audioDataByteCount = value;
        }
        break;
    }
    case audio::kStreamPropertyDataOffset: {
        int64_t value = 0;
        uint32_t size = sizeof value;
        if (stream->getProperty(propertyId, &size, &value) == audio::kAudioOK) {
            std::lock_guard lock(playerMutex);
            entry->audioDataOffset = static_cast<uint64_t>(value);
            entry->parsedHeader.store(true);
        }
        break;
    }
    case audio::kStreamPropertyDataFormat: {
        if (entry->parsedHeader.load())
            break;
        audio::AudioStreamBasicDescription format{};
        uint32_t size = sizeof format;
        stream->getProperty(propertyId, &size, &format);
        std::lock_guard lock(playerMutex);
        if (entry->audioStreamBasicDescription.mFormatID == 0)
            entry->audioStreamBasicDescription = format;
        const auto& recorded = entry->audioStreamBasicDescription;
        entry->sampleRate = recorded.mSampleRate;
        entry->packetDuration =
            recorded.mSampleRate > 0 ? recorded.mFramesPerPacket / recorded.mSampleRate : 0;
        uint32_t bound = 0;
        size = sizeof bound;
        if (stream->getProperty(audio::kStreamPropertyPacketSizeUpperBound, &size, &bound) !=
                audio::kAudioOK ||
            bound == 0) {
            bound = 0;
            size = sizeof bound;
            if (stream->getProperty(audio::kStreamPropertyMaximumPacketSize, &size, &bound) !=
                    audio::kAudioOK ||
                bound == 0)
                bound = 2048;
        }
        entry->packetBufferSize = bound;
        createAudioConverter(recorded);
        break;
    }
    case audio::kStreamPropertyFormatList: {
        uint32_t size = 0;
        bool writable = false;
        if (stream->getPropertyInfo(propertyId, &size, &writable) != audio::kAudioOK)
            break;
        std::vector<uint8_t> bytes(size);
        if (size == 0 || stream->getProperty(propertyId, &size, bytes.data()) != audio::kAudioOK || size == 0)
            break;
        for (size_t offset = 0; offset + sizeof(audio::AudioFormatListItem) <= size;
             offset += sizeof(audio::AudioFormatListItem)) {
            audio::AudioFormatListItem item;
            std::memcpy(&item, bytes.data() + offset, sizeof item);
            if (item.mASBD.mFormatID == audio::kFormatMPEG4AAC_HE ||
                item.mASBD.mFormatID == audio::kFormatMPEG4AAC_HEv2) {
                std::lock_guard lock(playerMutex);
                entry->audioStreamBasicDescription = item.mASBD;
                break;
            }
        }
        break;
    }
    default:
        break;
    }
}

void RPLAudioPlayer::Internals::destroyAudioConverter() {
    audioConverterRef.reset();
}

void RPLAudioPlayer::Internals::createAudioConverter(const audio::AudioStreamBasicDescription& sourceFormat) {
    if (audioConverterRef && audio::sameFormat(sourceFormat, audioConverterAudioStreamBasicDescription)) {
        audioConverterRef->reset();
        return;
    }
    destroyAudioConverter();
    std::unique_ptr<audio::AudioConverter> converter;
    if (audio::AudioConverter::create(sourceFormat, audio::canonicalAudioStreamBasicDescription, converter) !=
            audio::kAudioOK ||
        !converter) {
        // Forget the format too, so that a later entry of the same format tries again.
        audioConverterAudioStreamBasicDescription = {};
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    audioConverterRef = std::move(converter);
    audioConverterAudioStreamBasicDescription = sourceFormat;
    const auto reading = readingEntry();
    const auto source = reading ? reading->dataSource() : nullptr;
    if (source && source->audioFileTypeHint() == audio::kFileTypeADTS)
        return;
    if (!audioFileStream)
        return;
    uint32_t size = 0;
    bool writable = false;
    if (audioFileStream->getPropertyInfo(audio::kStreamPropertyMagicCookieData, &size, &writable) !=
        audio::kAudioOK)
        return;
    std::vector<uint8_t> cookie(size);
    if (audioFileStream->getProperty(audio::kStreamPropertyMagicCookieData, &size, cookie.data()) !=
        audio::kAudioOK)
        return;
    if (audioConverterRef->setProperty(audio::kConverterPropertyDecompressionMagicCookie, cookie.data(),
                                       size) != audio::kAudioOK)
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
}

void RPLAudioPlayer::Internals::handleAudioPackets(
    const void* data, uint32_t numberBytes, uint32_t numberPackets,
    const audio::AudioStreamPacketDescription* packetDescriptions) {
    const auto entry = readingEntry();
    if (!entry || !entry->parsedHeader.load() || disposeWasRequested.load() || !audioConverterRef)
        return;
    const auto seekPendingWithBitRate = [this] {
        if (!seekToTimeWasRequested.load())
            return false;
        const auto playing = playingEntry();
        return playing && playing->calculatedBitRate() > 0.0;
    };
    if (seekPendingWithBitRate()) {
        wakeupPlaybackThread();
        return;
    }
    ConverterInputRecord record;
    record.numberOfPackets = numberPackets;
    record.audioBuffer.mNumberChannels = audioConverterAudioStreamBasicDescription.mChannelsPerFrame;
    record.audioBuffer.mDataByteSize = numberBytes;
    record.audioBuffer.mData = const_cast<void*>(data);
    record.packetDescriptions = packetDescriptions;

    if (packetDescriptions && entry->processedPacketsCount.load() <= 4095) {
        const uint32_t room = 4096u - static_cast<uint32_t>(entry->processedPacketsCount.load());
        const uint32_t n = numberPackets < room ? numberPackets : room;
        for (uint32_t i = 0; i < n; ++i) {
            entry->processedPacketsSizeTotal.fetch_add(
                static_cast<int32_t>(packetDescriptions[i].mDataByteSize));
            entry->processedPacketsCount.fetch_add(1);
        }
    }

#ifndef NDEBUG
    assert(producerThread.load() == std::this_thread::get_id() && "only the playback thread decodes");
#endif
    const uint32_t frameSize = pcmBufferFrameSizeInBytes;
    auto* memory = static_cast<uint8_t*>(pcmAudioBuffer->mData);
    for (;;) {
        uint32_t used, start, total;
        const auto readCounters = [&] {
            std::lock_guard guard(pcmBufferSpinLock);
            used = pcmBufferUsedFrameCount;
            start = pcmBufferFrameStartIndex;
            total = pcmBufferTotalFrameCount;
        };
        readCounters();
        if (used == total) {
            std::unique_lock lock(playerMutex);
            readCounters();
            while (used == total) {
                const IS state = player.internalState();
                if (disposeWasRequested.load() || state == IS::Stopped || state == IS::Disposed ||
                    state == IS::PendingNext)
                    return;
                if (seekPendingWithBitRate()) {
                    lock.unlock();
                    wakeupPlaybackThread();
                    return;
                }
                waiting.store(true);
                playerThreadReadyCondition.wait(lock);
                waiting.store(false);
                readCounters();
            }
        }
        const uint32_t end = (start + used) % total;

        audio::AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = pcmAudioBuffer->mNumberChannels;
        uint32_t produced = 0;
        audio::AudioStatus status = audio::kAudioOK;
        const auto fill = [&](uint32_t atFrame, uint32_t frames) {
            list.mBuffers[0].mData = memory + static_cast<size_t>(atFrame) * frameSize;
            list.mBuffers[0].mDataByteSize = frames * frameSize;
            uint32_t ioFrames = frames;
            status = audioConverterRef->fillComplexBuffer(converterInputCallback, &record, &ioFrames, &list,
                                                          nullptr);
            produced += ioFrames;
        };
        if (end < start) {
            fill(end, start - end);
        } else {
            fill(end, total - end);
            if (status == audio::kAudioOK && start != 0)
                fill(0, start);
        }
        if (status != audio::kAudioOK && status != kInputExhaustedStatus) {
            unexpectedError(RPLAudioPlayerErrorCode::CodecError);
            return;
        }
        const uint32_t decoded = produced;
        produced = dropFramesBeforeSeekTarget(*entry, memory, end, produced);
        {
            std::lock_guard guard(pcmBufferSpinLock);
            pcmBufferUsedFrameCount += produced;
        }
        {
            std::lock_guard guard(entry->spinLock);
            entry->framesQueued += produced;
        }
        if (status == kInputExhaustedStatus)
            return;
        // A fill that returned 0 with nothing produced means the converter holds no more; avoid
        // spinning on an empty batch.
        if (decoded == 0)
            return;
    }
}

} // namespace ondabar
