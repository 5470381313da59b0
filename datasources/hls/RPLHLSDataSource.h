#pragma once

// A byte source for HTTP Live Streaming: it loads the playlist (choosing a variant of a master
// playlist), fetches the segments in order, decrypts them (AES-128), and hands the player one
// continuous stream of their bytes: MPEG-TS, packed audio (its ID3 tag removed) or fragmented
// MP4 (the init section first), for the player's own parser and converter. Where the stream
// begins anew (EXT-X-DISCONTINUITY, another init section, a live stream that restarted) it raises
// `dataSourceDiscontinuity` before the first byte of the new part.
//
// A master playlist that leads back to itself (directly, through others or through a redirect),
// or through more than kMaxMasterPlaylists master playlists, is an error at once.
//
// Live playlists start three target durations from their end and are reloaded every target
// duration (half of it after a reload that brought nothing new; a target of less than a second
// counts as one, so reloads never come more often than twice a second); segments are taken by media
// sequence number, so none is played twice or skipped while it is still listed. A segment that
// keeps failing is skipped after three attempts (one log line); a failing reload is retried
// with a growing delay, without ending the item; a playlist that stops changing for more than
// three target durations is loaded afresh from the URL the item was given. Finite playlists
// (VOD, or an event that has ended) end the item after their last segment, know their duration
// and can be positioned by time (`seekToTime`, at segment granularity; the player drops the
// audio before the target inside the segment). Memory stays bounded: at most
// kMaxSegmentsAhead segments are held, and at most kMaxBufferedBytes of their bytes.
//
// Every playlist, key and segment is fetched through RPLHTTPDataSource (see HlsFetch).
//
// Threads: as for every data source, everything runs on the registered run loop's thread; the
// queries `length`, `position`, `audioFileTypeHint`, `supportsSeek` and `durationSeconds` read
// atomics and may be called from any thread. Events are raised from tasks of that loop, never
// from inside a call of the reader; only a title (what a packed-audio segment's ID3 tag names) is
// raised, as an HTTP source's in-stream titles are, during the read that hands out the segment's
// first byte, with that byte's position.

#include "datasources/RPLDataSource.h"
#include "datasources/hls/HlsFetch.h"
#include "datasources/hls/HlsTimeline.h"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondabar {

class NetworkReachability;
class Timer;

namespace hls {
class HlsDecryptor;
}

struct RPLHLSDataSourceOptions {
    // Null: the system's reachability.
    std::shared_ptr<NetworkReachability> reachability;
    // Certificate authorities trusted for https in addition to the system's (a PEM file).
    std::string additionalCaFilePath;
};

// A playlist's text that was fetched already, and the URL it came from (where redirects led, or
// empty for the playlist's own URL): its relative references resolve against that URL.
struct RPLHLSFetchedPlaylist {
    std::string text;
    std::string url;
};

class RPLHLSDataSource final : public RPLDataSource, private hls::HlsFetchClient {
public:
    using Options = RPLHLSDataSourceOptions;
    static constexpr size_t kMaxSegmentsAhead = 3;
    static constexpr size_t kMaxBufferedBytes = 8u << 20;

    explicit RPLHLSDataSource(std::string playlistUrl, Options options = {});
    // With the playlist already fetched (by whoever found out that the URL is HLS); it is used for
    // the first load instead of fetching it again.
    RPLHLSDataSource(std::string playlistUrl, RPLHLSFetchedPlaylist firstPlaylist, Options options = {});
    ~RPLHLSDataSource() override;

    int64_t length() const override { return 0; }
    // Offset 0 (re)opens the stream from its start: the first segment of a finite playlist, the
    // live edge of a live one. Other offsets have no meaning here and are ignored.
    void seekToOffset(int64_t offset) override;
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override;
    int64_t position() const override { return position_.load(std::memory_order_relaxed); }
    bool registerForEvents(const std::shared_ptr<RunLoop>& runLoop) override;
    void unregisterForEvents() override;
    void close() override;
    bool hasBytesAvailable() override;
    uint32_t audioFileTypeHint() const override { return hint_.load(std::memory_order_relaxed); }
    bool supportsSeek() const override { return finite_.load(std::memory_order_relaxed); }
    std::string description() const override;
    double durationSeconds() const override { return duration_.load(std::memory_order_relaxed); }
    double seekToTime(double seconds) override;
    bool isLiveStream() const override { return isLive(); }
    // Kept for the fetches, whose stall watchdogs must not count the time the reader held back.
    void setPlaybackBufferProbe(RPLPlaybackBufferProbe probe) override { readerProbe_ = std::move(probe); }

    const std::string& playlistUrl() const { return playlistUrl_; }
    // The media playlist being played (after the variant choice); empty before it is known.
    const std::string& mediaPlaylistUrl() const { return mediaPlaylistUrl_; }

private:
    // One piece of the output stream: an init section or a media segment.
    struct Item {
        bool isInit = false;
        hls::Segment segment;                         // the media segment, or the one the init serves
        std::shared_ptr<const hls::InitSection> init; // for an init item
        bool startsNewStream = false;                 // a discontinuity comes before its first byte
        bool announced = false;                       // that discontinuity has been raised
        std::shared_ptr<hls::HlsFetch> fetch;
        std::unique_ptr<hls::HlsDecryptor> decryptor;
        std::vector<uint8_t> bytes; // ready for the reader from readPos on
        size_t readPos = 0;
        bool headerDone = false;          // a packed-audio ID3 tag has been looked for (and removed)
        std::optional<std::string> title; // what that tag names, raised with the item's first byte
        bool complete = false;            // every byte is in `bytes`
        uint32_t hint = 0;
        ~Item();
        Item() = default;
        Item(Item&&) noexcept = default;
        Item& operator=(Item&&) noexcept = default;
    };
    struct KeyFetch {
        std::shared_ptr<hls::HlsFetch> fetch;
        std::optional<std::array<uint8_t, 16>> key;
    };

    // hls::HlsFetchClient
    void fetchHasBytes(hls::HlsFetch& fetch) override;
    void fetchFinished(hls::HlsFetch& fetch) override;
    void fetchFailed(hls::HlsFetch& fetch) override;

    void open();
    void stopEverything();
    // `followingVariant`: the URL is a variant of the master playlist just loaded; otherwise a
    // new chain of playlists starts here.
    void loadPlaylist(const std::string& url, bool reload, bool followingVariant = false);
    // A master playlist at `url` (its text from `base`) chose a variant: follows it, or fails
    // when that leads back into the chain or the chain nests too deep.
    void followVariant(const std::string& url, const std::string& base, const hls::VariantChoice& choice,
                       bool reload);
    // `url` is the playlist's (reloads ask it again), `base` the URL the text came from (after
    // redirects), which its relative references resolve against.
    void playlistLoaded(const std::string& url, const std::string& base, const std::string& text,
                        bool reload);
    void playlistFailed(const std::string& reason, bool reload);
    void scheduleReload(double delaySeconds);
    void checkStalled();
    // Ends the item: from here on nothing is read or fetched, and the error is raised with
    // `kind` (Final unless the cause says otherwise).
    void fail(const std::string& message, RPLDataSourceErrorKind kind = RPLDataSourceErrorKind::Final);

    void pump();
    void enqueueSegments();
    void startNextFetch();
    bool keyReady(const hls::Key& key);
    void pull(Item& item);
    void appendPlain(Item& item, const uint8_t* data, size_t size);
    void completeItem(Item& item);
    void dropFinishedHead();
    void announceLater();
    size_t bufferedBytes() const;
    size_t queuedSegments() const;
    bool isLive() const { return timeline_.hasPlaylist() && !timeline_.isFinite(); }
    Item* itemOf(const hls::HlsFetch& fetch);
    std::shared_ptr<hls::HlsFetch> makeFetch(hls::HlsFetch::Request request);
    std::shared_ptr<RPLHLSDataSource> sharedSelf();

    const std::string playlistUrl_;
    std::optional<RPLHLSFetchedPlaylist> firstPlaylist_;
    Options options_;
    RPLPlaybackBufferProbe readerProbe_;
    std::shared_ptr<NetworkReachability> reachability_;
    std::shared_ptr<RunLoop> loop_;

    // Playlists.
    static constexpr size_t kMaxMasterPlaylists = 2; // in one chain before a media playlist
    std::string mediaPlaylistUrl_;
    // The master playlists followed since the chain started (their URLs, and where their text
    // came from), and how many there were.
    std::vector<std::string> masterChainUrls_;
    size_t masterChainLength_ = 0;
    hls::HlsTimeline timeline_;
    std::shared_ptr<hls::HlsFetch> playlistFetch_;
    bool playlistFetchIsReload_ = false;
    std::shared_ptr<Timer> reloadTimer_;
    uint64_t reloadStartedMs_ = 0;
    uint64_t lastChangeMs_ = 0;
    int reloadFailures_ = 0;
    bool failed_ = false;

    // The output stream.
    std::deque<Item> items_; // front: being read
    std::map<std::string, KeyFetch> keys_;
    std::shared_ptr<const hls::InitSection> lastInit_; // the init section the stream has now
    // Init sections already fetched, newest last (a few: a playlist rarely has more than one).
    std::vector<std::pair<hls::InitSection, std::vector<uint8_t>>> initCache_;
    static constexpr size_t kMaxCachedInitSections = 4;
    bool atStreamStart_ = true;   // nothing emitted since the stream was (re)opened or positioned
    bool forceNewStream_ = false; // the next segment begins a new stream whatever its tags say
    bool eofRaised_ = false;
    bool eventQueued_ = false;
    bool pumpQueued_ = false;
    uint64_t generation_ = 0; // bumped by every (re)open and seek; stale tasks check it

    RPLStreamMetadata title_; // the title raised last
    std::atomic<int64_t> position_{0};
    std::atomic<uint32_t> hint_{0};
    std::atomic<bool> finite_{false};
    std::atomic<double> duration_{0};
};

} // namespace ondabar
