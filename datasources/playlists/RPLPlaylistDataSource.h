#pragma once

#include "datasources/RPLDataSourceWrapper.h"
#include "datasources/playlists/Playlist.h"
#include "datasources/playlists/PlaylistLocation.h"
#include "datasources/playlists/PlaylistSniffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondabar {

class RunLoop;
class Timer;

struct RPLPlaylistDataSourceOptions {
    // An entry that has not shown what it is this long after it was opened counts as dead;
    // 0 means 15 seconds.
    int32_t entryTimeoutSeconds = 0;
};

// The source the player reads a URL or a file through, so that station playlists play like any
// stream. It wraps the source of the resource (an auto-recovering HTTP source, or a local file
// source) and judges the resource before any byte reaches the reader, by the response's content
// type, the path's extension and the first bytes (playlist::sniffContent):
//
// - Audio passes through untouched: the first read goes straight into the reader's buffer and is
//   looked at there, so an ordinary song costs no extra request and no copy.
// - A playlist (PLS, M3U, XSPF) is read whole, at most 1 MiB, and its entries are resolved
//   (playlist::resolveEntry: a playlist from the network only names http and https resources;
//   relative entries resolve against the URL the playlist came from, after any redirects).
//   The entries are opened in turn: the first that delivers audio plays. One that cannot be
//   opened at all (the connection fails, an HTTP status of 300 or above, text instead of audio,
//   nothing within the entry timeout) is given up with one log line and the next is tried. An
//   entry may be a playlist itself, down to three levels; meeting a playlist again is a loop.
// - When no entry can be played, or a playlist breaks a bound (size, more than 100 entries,
//   nesting, a loop), one log line says why and the source reports an error.
// - An M3U whose lines are HLS tags is HTTP Live Streaming: an RPLHLSDataSource built from the
//   URL and the text already read (with the URL it came from, after redirects) takes over,
//   whatever label the server gave it.
//
// Entries are first read with a plain HTTP source, which reports a failed open at once; once an
// entry has delivered audio it is kept in an auto-recovering source, so a station that drops
// later is reconnected like any song.
//
// Threads: as every source, everything runs on the registered run loop's thread. Moving on to
// another entry, or reading a playlist that has arrived, runs as a task posted to that loop, never
// inside an inner source's event; each task holds a shared reference to this source until it ran,
// and a serial number (bumped by every reopen, close and move) drops the stale ones. Create it
// with std::make_shared.
class RPLPlaylistDataSource : public RPLDataSourceWrapper {
public:
    using Options = RPLPlaylistDataSourceOptions;

    // `source` reads `url` (an http(s) URL or a file URL).
    RPLPlaylistDataSource(std::shared_ptr<RPLDataSource> source, std::string url, Options options = {});
    ~RPLPlaylistDataSource() override;

    int64_t length() const override;
    void seekToOffset(int64_t offset) override;
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override;
    int64_t position() const override;
    bool registerForEvents(const std::shared_ptr<RunLoop>& runLoop) override;
    void unregisterForEvents() override;
    void close() override;
    bool hasBytesAvailable() override;
    uint32_t audioFileTypeHint() const override;
    std::string description() const override;

    void dataSourceDataAvailable(RPLDataSource* dataSource) override;
    void dataSourceErrorOccured(RPLDataSource* dataSource) override;
    void dataSourceEof(RPLDataSource* dataSource) override;

    // What is read now: the wrapped URL's resource or a playlist entry.
    const playlist::Target& currentTarget() const { return current_.target; }
    // True once the bytes flow to the reader untouched.
    bool isPassingThrough() const { return phase_ == Phase::PassingThrough; }

protected:
    // The source that first reads an entry. Tests may replace it.
    virtual std::shared_ptr<RPLDataSource> makeEntrySource(const playlist::Target& target);
    // The source that keeps reading an entry once it proved to be audio (an auto-recovering
    // source around an HTTP probe; a file source stays as it is).
    virtual std::shared_ptr<RPLDataSource> makeLastingSource(std::shared_ptr<RPLDataSource> probe);

private:
    enum class Phase {
        Sniffing,       // reads go to the reader's buffer and are judged there
        Collecting,     // a playlist's text is being read
        PassingThrough, // audio: everything is forwarded
        Moving,         // a move to the next entry is posted
        Failed,         // no entry could be played; the error was reported
        Closed,
    };
    struct Candidate {
        playlist::Target target;
        bool isEntry = false; // an entry of a playlist, rather than the wrapped URL's resource
    };
    // One playlist being played: its entries and the next one to try.
    struct Frame {
        playlist::Target target;
        std::vector<playlist::Target> entries;
        size_t next = 0;
        std::string lastFailure;
        RPLDataSourceErrorKind lastFailureKind = RPLDataSourceErrorKind::Final;
    };
    using Step = void (RPLPlaylistDataSource::*)();

    playlist::Sniffed sniff(std::string_view bytes, bool atEnd) const;
    int32_t readWhileSniffing(uint8_t* buffer, int32_t size);
    // Acts on a judgement of the current candidate's first bytes (held in `bytes`); answers the
    // count the reader receives.
    int32_t judged(playlist::Sniffed sniffed, const uint8_t* bytes, int32_t count);
    void startPassingThrough();
    void collect();
    void finishCollecting();
    void playlistRead(const std::string& text);
    // The current candidate cannot be played: move on to the next entry (once per candidate).
    // `kind` says whether another attempt might play what failed (a connection that failed) or
    // not (a bad playlist, text instead of audio); the source's error takes it from the deepest
    // cause.
    void candidateFailed(const std::string& reason,
                         RPLDataSourceErrorKind kind = RPLDataSourceErrorKind::Final);
    void giveUp(const std::string& reason, RPLDataSourceErrorKind kind = RPLDataSourceErrorKind::Final);
    // An M3U that is an HLS playlist: an HLS source built from its URL and text (which came from
    // `base`, after redirects) reads from now on.
    void handOverToHls(const std::string& url, const std::string& base, const std::string& text);
    void moveToNextEntry();
    void openEntry(const playlist::Target& target);
    void fail(const std::string& reason, RPLDataSourceErrorKind kind);
    void restart();
    void detachCurrent();
    void post(Step step);
    void startEntryTimer();
    void cancelEntryTimer();
    size_t pendingPrefix() const { return stash_.size() - stashRead_; }
    RPLDataSourceError failureOfCurrent() const;
    // Where the current candidate's HTTP response came from (after redirects); its location when
    // that is not known.
    std::string effectiveUrlOfCurrent() const;

    const std::string url_;
    const Options options_;
    std::shared_ptr<RPLDataSource> original_; // the wrapped URL's source, kept for a reopen
    bool originalDetached_ = false;           // it was closed after its playlist was read
    playlist::Target originalTarget_;

    Phase phase_ = Phase::Sniffing;
    Candidate current_;
    std::vector<Frame> frames_;
    // Sniffing: the first bytes read but not handed on yet. Passing through: what of them the
    // reader has not had yet (from stashRead_ on).
    std::string stash_;
    size_t stashRead_ = 0;
    std::string collected_;
    playlist::Format collectingFormat_ = playlist::Format::M3u;
    int32_t serial_ = 0;
    std::shared_ptr<RunLoop> loop_;
    std::shared_ptr<Timer> entryTimer_;
};

} // namespace ondabar
