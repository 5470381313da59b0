#pragma once

#include "station/MusicLibrary.h"
#include "station/SongPicker.h"

#include <cstdint>
#include <string_view>
#include <vector>

// What a live channel plays: its MP3 songs one after another in the order the picker chooses, as
// chunks of whole MPEG frames with their playing time. The live streams of the station and the
// sources it publishes to Icecast read it; each reader has a programme of its own. Every byte
// between a song's leading ID3v2 and trailing ID3v1 tag goes out as it is in the file; bytes that
// are no frame (junk, a frame cut short) are timed by the song's bit rate, so nothing in a file
// can make a stream run faster than its audio.
//
// Used by one thread at a time.

namespace ondabar::station {

class ChannelProgramme {
public:
    struct Chunk {
        std::string_view bytes; // valid until the next call of next()
        int64_t durationNs = 0; // its playing time
        const Song* song = nullptr;
        bool startsSong = false; // the first chunk of `song`
    };

    ChannelProgramme(const MusicLibrary& library, const Channel& channel, SongPicker& picker);
    ChannelProgramme(const ChannelProgramme&) = delete;
    ChannelProgramme& operator=(const ChannelProgramme&) = delete;
    ~ChannelProgramme();

    // The channel's MP3 songs (indexes into the library's songs); empty: nothing to play.
    static std::vector<size_t> mp3Songs(const MusicLibrary& library, const Channel& channel);

    bool hasSongs() const { return !songs_.empty(); }
    // The song the next song-starting chunk belongs to (the first one before any chunk). Only
    // when hasSongs().
    const Song& upcomingSong() const;

    // The next chunk: whole frames, at least one, as many as `maxBytes` holds. False when there is
    // nothing left to play (no song, or every song failed to open or held no audio in a row).
    bool next(size_t maxBytes, Chunk& chunk);

private:
    bool openUpcoming();
    void closeSong();

    const MusicLibrary& library_;
    const Channel& channel_;
    SongPicker& picker_;
    std::vector<size_t> songs_;
    size_t upcoming_ = 0; // index into the library's songs
    // The song being read.
    const Song* song_ = nullptr;
    int fd_ = -1;
    int64_t offset_ = 0;
    int64_t end_ = 0;
    bool isSongStart_ = false;
    int64_t songBytes_ = 0;
    size_t failuresInARow_ = 0;
    // Playing time below a nanosecond, carried from chunk to chunk (samples × 10^9 / rate).
    uint64_t carriedNsTimesRate_ = 0;
    uint32_t carriedRate_ = 0;
    std::vector<char> buffer_;
};

// Paces a stream by the playing time of what it sent, measured from a start on the monotonic
// clock: sending may run ahead of real time by `leadNs` (a listener's head start), never more,
// and never drifts however long it runs.
class StreamPacer {
public:
    explicit StreamPacer(int64_t leadNs)
        : leadNs_(leadNs) {}
    // Starts the clock now, with nothing sent yet (at the start, and after a reconnection).
    void restart();
    void sent(int64_t durationNs) { sentNs_ += durationNs; }
    // How long to wait before the next chunk may go (0: at once).
    int64_t waitNs() const;

private:
    int64_t leadNs_;
    uint64_t startNs_ = 0;
    int64_t sentNs_ = 0;
};

} // namespace ondabar::station
