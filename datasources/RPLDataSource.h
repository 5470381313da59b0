#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ondabar {

class RunLoop;
class RPLDataSource;

// What a live stream announces about itself inside the stream (ICY `StreamTitle` and
// `StreamUrl`, an HLS segment's ID3 tag), decoded to UTF-8, and where it begins.
struct RPLStreamMetadata {
    std::string title;
    std::string url;
    // The position (as `position()` counts) of the first byte it applies to; -1: from the next
    // byte read.
    int64_t position = -1;
    bool operator==(const RPLStreamMetadata&) const = default;
};

// Why a source failed, and what trying again can do about it.
enum class RPLDataSourceErrorKind : int32_t {
    // A fault on the way (a refused, reset or timed-out connection, a server error): another
    // attempt may succeed.
    Transient = 0,
    // The resource is not there or not for us (HTTP 404, 410, 401, 403, an unknown host, no such
    // file): another attempt will not help, unless the resource has already delivered.
    Final = 1,
    // The source refuses what the resource asks of it (a redirect to another scheme, a redirect
    // loop, a local file named from the network): never attempted again.
    Refused = 2,
};

// A failure in words a user can read: "HTTP 404 Not Found", "host not found", "connection
// refused", "no such file", "unsupported URL scheme \"htp\"". The reason names the cause only;
// whoever shows it adds the item.
struct RPLDataSourceError {
    RPLDataSourceErrorKind kind = RPLDataSourceErrorKind::Transient;
    std::string reason;
    bool isFinal() const { return kind != RPLDataSourceErrorKind::Transient; }
    bool operator==(const RPLDataSourceError&) const = default;
};

// Where a source stands with its connection, for a reader that shows it. Sources that reconnect
// by themselves report it; the others never do.
enum class RPLConnectionState : int32_t {
    Connecting = 0,        // the first request of the item is under way
    Retrying = 1,          // an attempt failed; the next one starts after `delayMs`
    WaitingForNetwork = 2, // an attempt failed and the network is down; it waits for the network
    Receiving = 3,         // bytes arrive (again)
};

struct RPLConnectionStatus {
    RPLConnectionState state = RPLConnectionState::Connecting;
    std::string reason;  // Retrying and WaitingForNetwork: what ended the last attempt
    int32_t attempt = 0; // Retrying: the number of the retry to come (1 for the first)
    int32_t delayMs = 0; // Retrying: the wait before it
    bool operator==(const RPLConnectionStatus&) const = default;
};

// How much decoded audio the reader still holds, and the level below which it would rather not
// fall: a source can tell from it how urgent a silent connection is.
struct RPLPlaybackBufferLevel {
    double bufferedSeconds = 0;
    double lowWaterSeconds = 0;
    // Monotonic milliseconds when the reader last took up reading again after its own buffers
    // were full (0: never held back). Until then the source was not read, so a silence of the
    // network before it was time the stream wanted no bytes.
    uint64_t readerResumedMs = 0;
};
// Asked on the source's thread; answers nothing once the reader is gone. Must be cheap (a few
// loads under a spin lock at most).
using RPLPlaybackBufferProbe = std::function<std::optional<RPLPlaybackBufferLevel>()>;

// Receives a data source's events, on the thread of the run loop the source is registered on.
// Each event names the source that raised it, so one receiver can serve several sources.
class RPLDataSourceDelegate {
public:
    virtual ~RPLDataSourceDelegate() = default;
    // Bytes can be read now; the source raises the event again when more arrive.
    virtual void dataSourceDataAvailable(RPLDataSource* dataSource) = 0;
    // The source failed; it does not retry by itself.
    virtual void dataSourceErrorOccured(RPLDataSource* dataSource) = 0;
    // The resource is exhausted.
    virtual void dataSourceEof(RPLDataSource* dataSource) = 0;

    // Optional. The stream announced a new title or URL (an ICY metadata block, an ID3 tag),
    // during a read or before the read that hands out the bytes it applies to.
    virtual void dataSourceMetadataChanged(RPLDataSource* dataSource, const RPLStreamMetadata& metadata) {
        (void)dataSource;
        (void)metadata;
    }
    // Optional. The bytes read after this event begin an independent stream (a new encoding, as
    // at an HLS discontinuity): the reader flushes and resets its parser and decoder here.
    virtual void dataSourceDiscontinuity(RPLDataSource* dataSource) { (void)dataSource; }
    // Optional. The source's connection changed (see RPLConnectionStatus); raised once per
    // change, never for every byte.
    virtual void dataSourceConnectionStatusChanged(RPLDataSource* dataSource,
                                                   const RPLConnectionStatus& status) {
        (void)dataSource;
        (void)status;
    }
};

// A source of the bytes of one audio resource. Create sources with std::make_shared: events and
// deferred steps hold shared references to them.
//
// Threads: everything but construction and the plain queries (`length`, `position`,
// `audioFileTypeHint`, `supportsSeek`) runs on the thread of the run loop given to
// `registerForEvents`. The delegate is a non-owning reference; its owner clears it before the
// receiver goes away. It is stored atomically because a reader may clear it from another thread
// while tearing down.
class RPLDataSource : public std::enable_shared_from_this<RPLDataSource> {
public:
    virtual ~RPLDataSource() = default;

    // Total size in bytes; 0 while the size is not known.
    virtual int64_t length() const { return 0; }
    // Repositions to an absolute byte offset; also how a source is first opened (offset 0).
    virtual void seekToOffset(int64_t offset) { (void)offset; }
    // Bytes written (> 0), 0 when nothing was read, negative on failure.
    virtual int32_t readIntoBuffer(uint8_t* buffer, int32_t size) {
        (void)buffer;
        (void)size;
        return -1;
    }
    // Offset of the next byte a read returns.
    virtual int64_t position() const { return 0; }
    virtual bool registerForEvents(const std::shared_ptr<RunLoop>& runLoop) {
        (void)runLoop;
        return false;
    }
    virtual void unregisterForEvents() {}
    virtual void close() {}
    virtual bool hasBytesAvailable() { return false; }
    // Four-character file type code; 0 for none.
    virtual uint32_t audioFileTypeHint() const { return 0; }
    virtual bool supportsSeek() const { return true; }
    // True once the source knows it carries a live broadcast (an ICY stream, a response of
    // unknown length with "icy-*"/"ice-*" fields, a live HLS playlist): it delivers in real time
    // plus its server's burst, so a reader that has run dry gains nothing by waiting for much. On
    // the source's thread.
    virtual bool isLiveStream() const { return false; }
    // The media type the resource came labelled with ("audio/mpeg", "text/html"), lower case,
    // without parameters; empty when it came without one (files). A plain query.
    virtual std::string contentType() const { return {}; }
    virtual std::string description() const { return "data source"; }
    // Optional: the reader tells the source how to ask for its buffer level. A source that acts
    // on stalls uses it to act before the reader runs dry; the others ignore it. Empty clears it.
    virtual void setPlaybackBufferProbe(RPLPlaybackBufferProbe probe) { (void)probe; }

    // Sources whose media has a timeline of its own rather than a byte layout (an HLS playlist):
    // the duration in seconds, 0 when not known (a live stream, or a byte source); a plain query.
    virtual double durationSeconds() const { return 0; }
    // Repositions such a source at `seconds` on its timeline. Answers the time at which the bytes
    // that follow begin (at or before `seconds`: the reader drops what lies before the target),
    // or a negative value when the source cannot do this. The bytes that follow begin an
    // independent stream, as after a discontinuity, but no event announces it.
    virtual double seekToTime(double seconds) {
        (void)seconds;
        return -1;
    }

    // Why the source failed: set before it raises `dataSourceErrorOccured` (a wrapper takes its
    // inner source's), kept until the next failure. Empty while it has not failed, or when it
    // cannot tell. On the source's thread, like the events.
    const std::optional<RPLDataSourceError>& error() const { return error_; }

    RPLDataSourceDelegate* delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(RPLDataSourceDelegate* delegate) {
        delegate_.store(delegate, std::memory_order_release);
    }

protected:
    // Raise an event to the current delegate, if any, with `source` as the data source.
    void raiseDataAvailable(RPLDataSource* source);
    void raiseErrorOccured(RPLDataSource* source);
    void raiseEof(RPLDataSource* source);
    void raiseMetadataChanged(RPLDataSource* source, const RPLStreamMetadata& metadata);
    void raiseDiscontinuity(RPLDataSource* source);
    void raiseConnectionStatusChanged(RPLDataSource* source, const RPLConnectionStatus& status);
    // Records why the source failed (before raising the error).
    void setError(RPLDataSourceError error) { error_ = std::move(error); }
    void setError(RPLDataSourceErrorKind kind, std::string reason) {
        error_ = RPLDataSourceError{kind, std::move(reason)};
    }

private:
    std::atomic<RPLDataSourceDelegate*> delegate_{nullptr};
    std::optional<RPLDataSourceError> error_;
};

} // namespace ondabar
