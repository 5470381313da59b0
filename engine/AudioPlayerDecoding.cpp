// The player as the decoder's client: the stream's properties go into the entry being read, the
// decoded frames into the PCM buffer (waiting for room while it is full), failures become
// errors. Everything here runs on the playback thread, inside PacketDecoder::parseBytes.

#include "engine/AudioPlayerCore.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <algorithm>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

namespace {
// A decoder waiting for room is woken by the render thread (room, or records to act on), by
// wakeupPlaybackThread and by stopThread; the signal keeps a wake-up raised before the wait. It
// also looks again after this long, as the run loop does: a safety net, not a poll.
constexpr std::chrono::milliseconds kRoomWaitLimit{10000};
constexpr int32_t kStatisticsPackets = 4096;
} // namespace

void RPLAudioPlayer::Core::audioDataByteCountReported(uint64_t byteCount) {
    const auto entry = queues.readingEntry();
    if (!entry)
        return;
    std::lock_guard lock(playerMutex);
    entry->audioDataByteCount = byteCount;
}

void RPLAudioPlayer::Core::dataOffsetReported(int64_t offset) {
    const auto entry = queues.readingEntry();
    if (!entry)
        return;
    std::lock_guard lock(playerMutex);
    entry->audioDataOffset = static_cast<uint64_t>(offset);
    entry->parsedHeader.store(true);
}

void RPLAudioPlayer::Core::dataFormatReported(const audio::AudioStreamBasicDescription& format,
                                              uint32_t packetBufferSize) {
    const auto entry = queues.readingEntry();
    // A format reported after the data offset is ignored.
    if (!entry || entry->parsedHeader.load())
        return;
    std::lock_guard lock(playerMutex);
    // A format already taken from a format list wins.
    if (entry->audioStreamBasicDescription.mFormatID == 0)
        entry->audioStreamBasicDescription = format;
    const auto& recorded = entry->audioStreamBasicDescription;
    entry->sampleRate = recorded.mSampleRate;
    entry->packetDuration = recorded.mSampleRate > 0 ? recorded.mFramesPerPacket / recorded.mSampleRate : 0;
    entry->packetBufferSize = packetBufferSize;
    thread.decoder().createAudioConverter(recorded);
}

void RPLAudioPlayer::Core::formatListItemChosen(const audio::AudioStreamBasicDescription& format) {
    const auto entry = queues.readingEntry();
    if (!entry)
        return;
    std::lock_guard lock(playerMutex);
    entry->audioStreamBasicDescription = format;
}

void RPLAudioPlayer::Core::packetTableInfoReported(const audio::StreamPacketTableInfo& info) {
    const auto entry = queues.readingEntry();
    if (!entry)
        return;
    std::lock_guard lock(playerMutex);
    entry->validFrames = std::max<int64_t>(info.validFrames, 0);
    entry->primingFrames = std::max(info.primingFrames, 0);
    entry->remainderFrames = std::max(info.remainderFrames, 0);
}

void RPLAudioPlayer::Core::packetsReported(uint32_t numberBytes, uint32_t numberPackets, const void* data,
                                           const audio::AudioStreamPacketDescription* descriptions) {
    const auto entry = queues.readingEntry();
    const auto source = entry ? entry->dataSource() : nullptr;
    if (!source)
        return;
    packetTap.packets(thread.decoder().audioFileStream(),
                      source->length() > 0 || source->durationSeconds() > 0,
                      {static_cast<const uint8_t*>(data), numberBytes}, numberPackets, descriptions);
}

bool RPLAudioPlayer::Core::acceptsPackets() {
    // Packets before the data offset are dropped, as is everything once disposal has begun.
    thread.setDecodingEntry(queues.readingEntry());
    const auto& decodingEntry = thread.decodingEntry();
    if (!decodingEntry || !decodingEntry->parsedHeader.load() || disposeWasRequested())
        return false;
    // A pending seek is served first: the batch is dropped and the scheduling pass runs.
    if (seekPendingWithBitRate()) {
        wakeupPlaybackThread();
        return false;
    }
    return true;
}

void RPLAudioPlayer::Core::packetsAccepted(uint32_t numberPackets,
                                           const audio::AudioStreamPacketDescription* descriptions) {
    const auto& decodingEntry = thread.decodingEntry();
    // The first packets of an entry are the sample for its bit rate.
    if (!descriptions || decodingEntry->processedPacketsCount.load() >= kStatisticsPackets)
        return;
    const auto room = static_cast<uint32_t>(kStatisticsPackets - decodingEntry->processedPacketsCount.load());
    const uint32_t n = numberPackets < room ? numberPackets : room;
    for (uint32_t i = 0; i < n; ++i) {
        decodingEntry->processedPacketsSizeTotal.fetch_add(
            static_cast<int32_t>(descriptions[i].mDataByteSize));
        decodingEntry->processedPacketsCount.fetch_add(1);
    }
}

bool RPLAudioPlayer::Core::reserveFrames(PcmRegion& room) {
    room = pcmBuffer.producerFreeRegion();
    if (room.frames() > 0)
        return true;
    std::unique_lock lock(playerMutex);
    for (;;) {
        room = pcmBuffer.producerFreeRegion();
        if (room.frames() > 0)
            return true;
        const IS state = player.internalState();
        // Switching to a new item, stopping or ending: the rest of the batch is abandoned.
        if (disposeWasRequested() || state == IS::Stopped || state == IS::Disposed ||
            state == IS::PendingNext)
            return false;
        if (seekPendingWithBitRate()) {
            lock.unlock();
            wakeupPlaybackThread();
            return false;
        }
        waiting.store(true);
        lock.unlock();
        wakeSignal.wait(kRoomWaitLimit);
        // The source was not read meanwhile: the time it wanted no bytes ends now.
        roomWaitEndedMs.store(monotonicMs(), std::memory_order_relaxed);
        lock.lock();
        waiting.store(false);
        // What woke this thread may be the render thread handing on the end of an item.
        drainRenderRecordsLocked();
    }
}

void RPLAudioPlayer::Core::commitFrames(uint32_t frames) {
    const auto& decodingEntry = thread.decodingEntry();
    if (frames == 0)
        return;
    pcmBuffer.producerCommit(frames);
    int64_t queued;
    {
        std::lock_guard guard(decodingEntry->spinLock);
        decodingEntry->framesQueued += frames;
        queued = decodingEntry->framesQueued;
    }
    decodingEntry->realTimeSource.store(
        realTimeJudge.update(monotonicMs(), queued, roomWaitEndedMs.load(std::memory_order_relaxed),
                             player.internalState() == IS::Rebuffering, decodingEntry->liveSource),
        std::memory_order_relaxed);
    notifyOutputOfAudio();
}

void RPLAudioPlayer::Core::restartParsingLocked(RPLQueueEntry& entry) {
    thread.decoder().closeStream();
    entry.parsedHeader.store(false);
    entry.audioStreamBasicDescription = {};
    entry.validFrames = 0;
    entry.primingFrames = 0;
    entry.remainderFrames = 0;
}

void RPLAudioPlayer::Core::converterFailed(audio::AudioStatus) {
    const auto& decodingEntry = thread.decodingEntry();
    if (decodingEntry)
        itemFailed(*decodingEntry, RPLAudioPlayerErrorCode::AudioSystemError,
                   "no decoder for its audio format could be made", true);
    else
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
}

void RPLAudioPlayer::Core::conversionFailed(audio::AudioStatus) {
    const auto& decodingEntry = thread.decodingEntry();
    if (decodingEntry)
        itemFailed(*decodingEntry, RPLAudioPlayerErrorCode::CodecError, "its audio could not be decoded",
                   true);
    else
        unexpectedError(RPLAudioPlayerErrorCode::CodecError);
}

std::string RPLAudioPlayer::Core::parseFailureReason() {
    const auto* stream = thread.decoder().audioFileStream();
    const audio::StreamParseFailure failure = stream ? stream->failure() : audio::StreamParseFailure{};
    if (failure.status == audio::kAudioOK || !failure.reason || !*failure.reason)
        return "its audio could not be parsed";
    return formatf("its audio could not be parsed (%s: %s at byte %lld)", failure.parser, failure.reason,
                   static_cast<long long>(failure.byteOffset));
}

} // namespace ondabar
