#include "engine/RPLQueueEntry.h"

#include <cmath>

namespace ondabar {

namespace {
std::atomic<uint64_t> lastSerial{0};
} // namespace

// Serials start at 1; the atomic increment alone makes them unique, so relaxed order is enough.
RPLQueueEntry::RPLQueueEntry(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId)
    : serial(lastSerial.fetch_add(1, std::memory_order_relaxed) + 1)
    , queueItemId_(std::move(queueItemId))
    , dataSource_(std::move(dataSource)) {}

void RPLQueueEntry::reset() {
    titleMarks.clear();
    std::lock_guard guard(spinLock);
    framesQueued = 0;
    framesPlayed = 0;
    lastFrameQueued = -1;
    titleFrame = -1;
    endReported.store(false, std::memory_order_release);
}

double RPLQueueEntry::calculatedBitRate() const {
    const int32_t n = processedPacketsCount.load(std::memory_order_relaxed);
    // Measured packets count once there are more than 64, or from 3 on when the format has no
    // fixed frame size. For example, 100 packets totalling 40,050 bytes average 400 by integer
    // division; at 0.025 s each that gives 128,000 bits per second.
    if (packetDuration > 0 && (n > 64 || (audioStreamBasicDescription.mBytesPerFrame == 0 && n >= 3))) {
        const int32_t average = processedPacketsSizeTotal.load(std::memory_order_relaxed) / n;
        return average / packetDuration * 8.0;
    }
    return audioStreamBasicDescription.mBytesPerFrame * audioStreamBasicDescription.mSampleRate * 8.0;
}

uint64_t RPLQueueEntry::audioDataLengthInBytes() const {
    if (audioDataByteCount != 0)
        return audioDataByteCount;
    const auto source = dataSource();
    const int64_t length = source ? source->length() : 0;
    if (length == 0)
        return 0;
    return static_cast<uint64_t>(length) - audioDataOffset;
}

double RPLQueueEntry::duration() const {
    // A source with a timeline of its own knows its duration better than bytes and bit rate tell.
    if (const auto source = dataSource(); source && source->durationSeconds() > 0)
        return source->durationSeconds();
    // So does a file that counts its audio's frames.
    if (validFrames > 0 && sampleRate > 0)
        return static_cast<double>(validFrames) / sampleRate;
    return streamDuration();
}

double RPLQueueEntry::streamDuration() const {
    if (sampleRate <= 0)
        return 0;
    const uint64_t bytes = audioDataLengthInBytes();
    const double rate = calculatedBitRate();
    // Also keeps a zero rate out of the division below.
    if (rate < 1.0)
        return 0;
    const auto source = dataSource();
    if (!source || source->length() == 0)
        return 0;
    // 0.125 turns bits into bytes: 1,600,000 bytes at 128,000 bits per second last 100 seconds.
    return static_cast<double>(bytes) / (rate * 0.125);
}

bool RPLQueueEntry::isDefinitelyCompatible(const audio::AudioStreamBasicDescription& format) const {
    // A zero sample rate means no usable format yet, so even two blank formats do not match.
    if (audioStreamBasicDescription.mSampleRate == 0.0)
        return false;
    return audio::sameFormat(audioStreamBasicDescription, format);
}

double RPLQueueEntry::progressInFrames() const {
    std::lock_guard guard(spinLock);
    // The seek time in seconds becomes frames at the canonical rate, not the item's own
    // sampleRate.
    return static_cast<double>(framesPlayed) + seekTime * audio::kCanonicalSampleRate;
}

std::string RPLQueueEntry::description() const {
    return queueItemId().description();
}

RPLQueueItemId RPLQueueEntry::queueItemId() const {
    std::lock_guard guard(referencesMutex_);
    return queueItemId_;
}

void RPLQueueEntry::setQueueItemId(RPLQueueItemId id) {
    std::lock_guard guard(referencesMutex_);
    queueItemId_ = std::move(id);
}

std::shared_ptr<RPLDataSource> RPLQueueEntry::dataSource() const {
    std::lock_guard guard(referencesMutex_);
    // The returned copy keeps the source alive for the caller even if setDataSource replaces it
    // meanwhile.
    return dataSource_;
}

void RPLQueueEntry::setDataSource(std::shared_ptr<RPLDataSource> source) {
    std::lock_guard guard(referencesMutex_);
    dataSource_ = std::move(source);
}

} // namespace ondabar
