#pragma once

// The player's value types: options, states, stop reasons, error codes, queue item identifiers
// and URLs. Values of the enumerations are fixed: callers and logs rely on them.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondabar {

// The options record handed to RPLAudioPlayer::initWithOptions. A field left 0 is replaced by
// its default (see RPLAudioPlayer::effectiveOptions); booleans and band frequencies are kept.
struct RPLAudioPlayerOptions {
    static constexpr int kMaxEqualizerBands = 24;

    bool flushQueueOnSeek = false;
    bool enableVolumeMixer = false;
    // Centre frequencies in Hz; the bands in use are the leading non-zero entries.
    float equalizerBandFrequencies[kMaxEqualizerBands] = {};
    uint32_t readBufferSize = 0;                               // default 65536 bytes
    uint32_t bufferSizeInSeconds = 0;                          // default 10
    float secondsRequiredToStartPlaying = 0;                   // default 1.0 (or the buffer length)
    float gracePeriodAfterSeekInSeconds = 0;                   // default 0.5
    float secondsRequiredToStartPlayingAfterBufferUnderun = 0; // default 7.5 (or the buffer length)
    // Start and rebuffer threshold for a source that delivers only in real time: a live stream,
    // or one whose bytes arrive at about its bit rate (see engine/RealTimeSourceJudge.h). Waiting
    // longer gains nothing there but silence. Default 1.0 (or the buffer length).
    float secondsRequiredToPlayFromRealTimeSource = 0;
};

// Public state. Bit 0 (Running) marks the running states.
enum class RPLAudioPlayerState : int32_t {
    Ready = 0,
    Running = 1,
    Playing = 3,
    Buffering = 5,
    Paused = 9,
    Stopped = 16,
    Error = 32,
    Disposed = 64,
};

// Internal (working) state. Bit 0 marks the running states.
enum class RPLAudioPlayerInternalState : int32_t {
    Initialised = 0,
    Running = 1,
    Playing = 3,
    Rebuffering = 5,
    WaitingForData = 17,
    WaitingForDataAfterSeek = 33,
    Paused = 65,
    Stopped = 512,
    PendingNext = 1024,
    Disposed = 0x40000000,
    Error = INT32_MIN, // the sign bit
};

enum class RPLAudioPlayerStopReason : int32_t {
    NotStopped = 0,
    EndOfQueue = 1,
    StopRequested = 2,
    ResourcesReleased = 4,
    Error = 0xFFFF,
};

enum class RPLAudioPlayerErrorCode : int32_t {
    StreamParseFailed = 2,
    AudioSystemError = 3,
    CodecError = 4,
    DataSourceError = 5,
};

// An item the player gave up on, as its delegate hears of it with `didFailQueueItemId`.
struct RPLQueueItemFailure {
    RPLAudioPlayerErrorCode errorCode = RPLAudioPlayerErrorCode::DataSourceError;
    // The item as it was handed to the player: the URL text given to `play` or `queue`, or the
    // data source's description for an item made from a data source.
    std::string item;
    // The cause in words, without the item: "HTTP 404 Not Found", "host not found", "no such
    // file", "not an audio stream (text/html)", "unsupported URL scheme \"htp\"".
    std::string reason;
    // Playing the item again will fail the same way (the resource is not there, not for us, or
    // not audio); false for what may pass (a network fault that outlasted the retries).
    bool isFinal = false;
};

// The public state and stop reason an internal state maps to. `stopReason` is empty for
// `Stopped` and for values outside the table (they leave the stop reason as it is); values
// outside the table map to public `Stopped`.
struct RPLStateMapping {
    RPLAudioPlayerState state;
    std::optional<RPLAudioPlayerStopReason> stopReason;
};
RPLStateMapping mapInternalState(RPLAudioPlayerInternalState internalState);

inline bool isRunningState(RPLAudioPlayerInternalState s) {
    return (static_cast<int32_t>(s) & 1) != 0;
}

// A title an item's stream announced (an ICY block, an HLS segment's ID3 tag, the comment header
// of a chained Ogg stream), and where in the item's audio it begins.
struct RPLStreamTitle {
    // UTF-8, printable on one line (control characters replaced); empty when the stream
    // cleared its title.
    std::string title;
    // The item's progress at the title's first frame, in seconds on the clock `progress` uses
    // (a seek's target included).
    double positionSeconds = 0;
    bool operator==(const RPLStreamTitle&) const = default;
};

// A URL as the player sees it: the text, and its scheme and path when it has them.
class RPLURL {
public:
    RPLURL() = default;
    // Parses an absolute URL ("scheme:rest") or a scheme-less reference. Never fails: text that
    // has no valid scheme is kept as a URL without a scheme.
    static RPLURL fromString(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    // Empty when there is none.
    const std::string& scheme() const { return scheme_; }
    // The path, percent-decoded ("file:///tmp/a%20b.mp3" gives "/tmp/a b.mp3").
    const std::string& path() const { return path_; }
    std::string description() const { return text_; }
    bool operator==(const RPLURL& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string path_;
};

// Any value a caller attaches to an item; the player hands it back in its events. Copying shares
// the value. Two identifiers are equal when they hold the same shared value, or when both hold
// text (or URLs) with the same characters. The default identifier is null.
class RPLQueueItemId {
public:
    RPLQueueItemId() = default;
    RPLQueueItemId(std::nullptr_t) {}
    RPLQueueItemId(std::string text);
    RPLQueueItemId(const char* text);
    RPLQueueItemId(const RPLURL& url);
    // Any other value, with the text form used in log lines.
    template <typename T> static RPLQueueItemId fromValue(T value, std::string description) {
        RPLQueueItemId id;
        id.value_ =
            std::make_shared<const Value>(Value{std::any(std::move(value)), std::move(description), false});
        return id;
    }

    bool isNull() const { return value_ == nullptr; }
    explicit operator bool() const { return !isNull(); }
    // The text form ("(null)" for the null identifier).
    std::string description() const;
    // The held text when the identifier was made from text or a URL.
    const std::string* text() const;
    // The held value: a std::string for text, an RPLURL for URLs, or what fromValue was given.
    const std::any* value() const { return value_ ? &value_->value : nullptr; }
    template <typename T> const T* valueAs() const {
        return value_ ? std::any_cast<T>(&value_->value) : nullptr;
    }

    bool operator==(const RPLQueueItemId& other) const;

private:
    struct Value {
        std::any value;
        std::string description;
        bool isText;
    };
    std::shared_ptr<const Value> value_;
};

} // namespace ondabar
