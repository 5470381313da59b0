/*
 * Holds one pending seek as a flag, a time and a version, and separately maps a requested time to
 * a place in the source. A scheduling pass takes the flag and version together, works out the
 * landing, then hands that version back to end the request. The landing starts as a proportional
 * estimate, which an exact packet offset replaces when the packet table gives one.
 */
#include "engine/SeekRequest.h"

#include "platform/audio/AudioFileStream.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace ondabar {

bool SeekRequest::request(double seconds) {
    std::lock_guard guard(seekLock_);
    const bool wasPending = seekToTimeWasRequested_.load(std::memory_order_relaxed);
    seekToTimeWasRequested_.store(true, std::memory_order_release);
    requestedSeekTime_.store(seconds, std::memory_order_release);
    if (wasPending)
        return false;
    ++seekVersion_;
    return true;
}

int32_t SeekRequest::seekVersion() const {
    std::lock_guard guard(seekLock_);
    return seekVersion_;
}

SeekRequest::Pending SeekRequest::pending() const {
    std::lock_guard guard(seekLock_);
    return {seekToTimeWasRequested_.load(std::memory_order_relaxed), seekVersion_};
}

void SeekRequest::completeIfUnchanged(int32_t version) {
    std::lock_guard guard(seekLock_);
    // If version 4 was cleared and a new request raised it to 5, completing 4 leaves the new one
    // pending.
    if (seekVersion_ == version)
        seekToTimeWasRequested_.store(false, std::memory_order_release);
}

void SeekRequest::clear() {
    std::lock_guard guard(seekLock_);
    // The version stays as it is, so the next request still gets a new number.
    seekToTimeWasRequested_.store(false, std::memory_order_release);
}

std::optional<SeekTarget> seekTargetFor(const SeekInputs& in, const PacketTableSeek& packetTable) {
    if (in.calculatedBitRate == 0.0 || in.sourceLength <= 0)
        return std::nullopt;
    const int64_t packetBounds = 2 * static_cast<int64_t>(in.packetBufferSize);
    // Without a duration, or with a source shorter than two packet bounds, no offset can be
    // computed.
    if (!(in.duration > 0) || in.sourceLength <= packetBounds)
        return std::nullopt;
    // Where the target lies in the decoded stream (a gapless item's priming comes first).
    const double streamTime = in.requestedSeekTime + (in.gapless ? in.primingSeconds : 0.0);
    // With 50 s of 200 s, 4,000,000 audio bytes and a data offset of 1,000, the estimate is byte
    // 1,001,000.
    const double fraction = streamTime / in.duration;
    int64_t offset = static_cast<int64_t>(static_cast<double>(in.audioDataLengthInBytes) * fraction +
                                          static_cast<double>(in.audioDataOffset));
    const int64_t limit = in.sourceLength - packetBounds;
    if (offset > limit)
        offset = limit;
    // Applied after the cap, so the start of the audio data wins if the two conflict.
    if (offset < static_cast<int64_t>(in.audioDataOffset))
        offset = static_cast<int64_t>(in.audioDataOffset);
    SeekTarget target{offset, in.requestedSeekTime, std::nullopt};
    if (in.calculatedBitRate > 0 && in.packetDuration > 0 && packetTable) {
        auto packet = static_cast<int64_t>(std::floor(streamTime / in.packetDuration));
        // With a preroll of 3, packet 100 becomes 97 and packet 1 becomes 0.
        if (in.gapless)
            packet = std::max<int64_t>(0, packet - std::max<int64_t>(0, in.prerollPackets));
        int64_t packetByteOffset = 0;
        uint32_t flags = 0;
        if (packetTable(packet, &packetByteOffset, &flags) == 0 &&
            (flags & audio::kStreamSeekFlagOffsetIsEstimated) == 0) {
            if (in.gapless) {
                // The decoder knows the landing to the frame: the target itself plays first.
                target.landedPacket = packet;
            } else {
                // Bytes to seconds, negative when the packet starts before the estimate: 1,000
                // bytes early at 128,000 bit/s gives -0.0625 s.
                const double correction =
                    static_cast<double>(offset - static_cast<int64_t>(in.audioDataOffset) -
                                        packetByteOffset) /
                    in.calculatedBitRate * -8.0;
                target.seekTime += correction;
            }
            target.byteOffset = static_cast<int64_t>(in.audioDataOffset) + packetByteOffset;
        }
    }
    return target;
}

} // namespace ondabar
