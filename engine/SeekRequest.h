#pragma once

// A seek of the playing item: the request a caller records, and the arithmetic that turns the
// requested time into a byte offset when the playback thread carries it out.
//
// Threads. `request` runs on the caller's thread; the scheduling pass reads and completes the
// request on the playback thread. The request fields change under `seekLock` (a spin lock held for
// a few loads and stores); `isPending` and `requestedSeekTime` are atomic reads without it.

#include "platform/realtime/SpinLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace ondabar {

class SeekRequest {
public:
    // Records a request for `seconds`. True when none was pending: the version was raised and
    // the playback thread is to be woken. A request made while one is pending only retargets it.
    bool request(double seconds);
    bool isPending() const { return seekToTimeWasRequested_.load(std::memory_order_acquire); }
    double requestedSeekTime() const { return requestedSeekTime_.load(std::memory_order_acquire); }
    int32_t seekVersion() const;

    // The scheduling pass: whether a request is pending, with its version, read together.
    struct Pending {
        bool requested = false;
        int32_t version = 0;
    };
    Pending pending() const;
    // Ends the request carried out as `version`, unless a newer request raised the version since.
    void completeIfUnchanged(int32_t version);
    // Drops a pending request (the next item starts, stop, the thread ends, nothing to seek in).
    void clear();

private:
    mutable realtime::SpinLock seekLock_; // guards the changes of the three fields below
    int32_t seekVersion_ = 0;
    std::atomic<double> requestedSeekTime_{0.0};
    std::atomic<bool> seekToTimeWasRequested_{false};
};

// What carrying out a seek needs to know of the item, and where it lands.
struct SeekInputs {
    double requestedSeekTime = 0; // seconds
    double duration = 0;          // the player's duration, seconds
    uint64_t audioDataLengthInBytes = 0;
    uint64_t audioDataOffset = 0;
    int64_t sourceLength = 0;      // bytes; 0 or less: a stream of unknown length
    uint32_t packetBufferSize = 0; // the largest packet, bytes
    double calculatedBitRate = 0;  // bits per second
    double packetDuration = 0;     // seconds per packet
    // A gapless item (the file says how many priming and padding frames its decode has): the
    // requested time counts its audio only, `duration` is then its whole decode's (priming and
    // padding included), and the packet table's exact offsets land `prerollPackets` packets
    // before the target, whose decode the decoder drops (the first packets after a jump do not
    // decode as they would in sequence).
    bool gapless = false;
    double primingSeconds = 0;
    int64_t prerollPackets = 0;
};
struct SeekTarget {
    int64_t byteOffset = 0; // where the data source reopens
    double seekTime = 0;    // the item's position there, seconds
    // A gapless item's exact landing: the packet the bytes at `byteOffset` begin with; decoding
    // restarts there and what precedes `seekTime` is dropped. None when the landing is estimated.
    std::optional<int64_t> landedPacket;
};
// The parser's packet table: the byte offset of a packet within the audio data, and whether it
// is only estimated (kStreamSeekFlagOffsetIsEstimated in the flags); a status other than 0 when
// it cannot tell.
using PacketTableSeek = std::function<int32_t(int64_t packet, int64_t* dataByteOffset, uint32_t* flags)>;

// The byte offset of the requested time: the share of the audio data the time is of the
// duration, capped before the last two packets' worth of bytes, and, where the parser has an
// exact packet table, the packet's own offset (moving the reported time by what the difference
// in bytes lasts). Nothing when the request cannot be carried out: no bit rate, a stream of
// unknown length, no duration, or a source shorter than two packets. A gapless item is sought
// on its decoded timeline (the requested time plus the priming); with an exact packet table its
// target is exact: the reported time is the requested one.
std::optional<SeekTarget> seekTargetFor(const SeekInputs& inputs, const PacketTableSeek& packetTable);

} // namespace ondabar
