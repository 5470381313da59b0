#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondabar {

// Where a stream without ranges continues after its connection was replaced. A live server
// starts each new listener with a burst from its recent past, seconds behind where the old
// connection had got to; appended as they come, those bytes would be heard twice and would join
// the old bytes mid-frame. The source keeps the last bytes it handed on and looks for their end
// in the new connection's first bytes: what follows the match continues the stream byte for
// byte. Without a match (no burst, a burst that does not reach back far enough, another encode)
// the new bytes follow on as they come: a gap in the broadcast is not the client's to mend.
//
// The match is looked for with a pattern of at least `kTailBytes` (4 KiB: a quarter of a second
// of 128 kbps audio, ten MP3 frames) that must match whole. Compressed audio does not repeat
// itself byte for byte over that length, with one exception: a run of identical frames (digital
// silence, which encoders write as one frame over and over). A tail made of such a run would
// match anywhere in the run, and also in a later run of silence after music that was never
// handed on. So a tail that repeats itself is extended back to where its run began and
// `kTailBytes` further, into the bytes before the run: the pattern then holds bytes that are not
// silence and matches only where the run began at the same place. A history that is one run
// throughout has no such anchor: it is not searched, and the new bytes follow on (what is heard
// twice then is the run's own silence, as long as the server's burst reaches back no further
// than the history).
//
// Threads: none of its own; its owner calls it on one thread.
enum class RejoinOutcome {
    kFound,    // the pattern ends at `resumeAt`: the new bytes from there continue the stream
    kNotFound, // the new bytes do not repeat the old ones (as far as the search goes)
    kNeedMore, // not found yet, and more new bytes may still bring it
};

struct RejoinSearch {
    RejoinOutcome outcome = RejoinOutcome::kNeedMore;
    size_t resumeAt = 0; // kFound: the first new byte that the old connection did not deliver
};

// The pattern to look for: the last `tailBytes` of `history` (the bytes handed on, oldest first),
// or, when those repeat themselves (a period of at most half their length), the run they belong
// to from its start with `tailBytes` more before it. Empty when `history` holds fewer bytes than
// that (too little was handed on, or the run began before the history does).
std::span<const uint8_t> rejoinPattern(std::span<const uint8_t> history, size_t tailBytes);

// Looks for the whole `pattern` in `fresh` (the new connection's first bytes), ending within its
// first `maxEndBytes`; the earliest match wins. Candidates that start before `searchFrom` are not
// looked at again (a search resumed on more bytes). `complete`: no more new bytes will be offered,
// so what is not found now is not there. An empty pattern is never found.
RejoinSearch findRejoinPoint(std::span<const uint8_t> pattern, std::span<const uint8_t> fresh,
                             size_t maxEndBytes, bool complete, size_t searchFrom = 0);

// The search over a reconnect: the bytes handed on, the new connection's first bytes while the
// search runs, and what it has decided to hand on next.
class StreamRejoin {
public:
    // The shortest pattern that is looked for, whole (see above).
    static constexpr size_t kTailBytes = 4 * 1024;
    // How far back the bytes handed on are kept, so that a run of silence can be anchored: runs of
    // up to four seconds of 128 kbps audio.
    static constexpr size_t kHistoryBytes = 64 * 1024;
    // The match must end within this many new bytes: twice the 64 KiB burst of common streaming
    // servers. More new bytes than this without a match: there is none.
    static constexpr size_t kSearchBytes = 128 * 1024;
    // How long the new bytes are held while the search waits for more. A burst arrives as fast as
    // the network carries it, so the overlap, when there is one, is there within this time; a
    // stream without a burst is held no longer than this, which the reader's refill after an
    // outage (about a second of audio) hides.
    static constexpr uint64_t kMaxHoldMs = 500;

    // Bytes handed to the reader, in order.
    void handedOn(std::span<const uint8_t> bytes);
    // The stream starts afresh (a reposition): nothing handed on before counts.
    void forget();

    // A new connection replaces the one whose bytes were handed on; false when there is nothing to
    // look for (too little was handed on, or it is one run of silence), and the new bytes follow
    // on as they come. Drops what an earlier search held.
    bool begin();
    // A search runs: new bytes are collected, nothing is handed on yet.
    bool searching() const { return searching_; }
    // How many more new bytes the search takes before it is decided by its bound.
    size_t room() const;
    // New bytes of the connection, in order; `nowMs` is when they were read.
    void collect(std::span<const uint8_t> bytes, uint64_t nowMs);
    size_t collectedBytes() const { return fresh_.size(); }
    // Decides when it can: the pattern is found with a byte after it, the bound is reached, the
    // new bytes have been held for `kMaxHoldMs`, or `ended` (the connection has no more bytes; one
    // that ends with the match and nothing after it sent the old bytes again, and they are handed
    // on again, as a stream that started over). Returns the outcome once decided (then `searching` is false
    // and the bytes to hand on are held); nullopt while the search waits for more.
    std::optional<RejoinSearch> decide(uint64_t nowMs, bool ended);
    // Ends a search without a match now: what was collected is held, to be handed on.
    RejoinSearch giveUp();
    // When the hold of a running search ends (monotonic ms); nullopt before its first byte.
    std::optional<uint64_t> holdDeadlineMs() const;

    // New bytes decided on and not yet handed on; they come before any byte read later.
    size_t heldBytes() const { return searching_ ? 0 : fresh_.size() - heldFrom_; }
    // Moves up to `size` held bytes to `buffer`; the count moved. (They are handed on: the owner
    // tells `handedOn` as for any other byte.)
    size_t takeHeld(uint8_t* buffer, size_t size);

private:
    RejoinSearch settle(RejoinSearch search);

    std::vector<uint8_t> history_;      // the last bytes handed on, oldest first
    std::vector<uint8_t> patternBytes_; // the pattern of the running search
    std::vector<uint8_t> fresh_;        // the new connection's first bytes
    size_t searchedUpTo_ = 0;           // candidates before this start were looked at
    size_t heldFrom_ = 0;               // fresh_[heldFrom_..] is held for the reader
    std::optional<uint64_t> firstFreshMs_;
    bool searching_ = false;
};

} // namespace ondabar
