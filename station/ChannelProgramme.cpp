#include "station/ChannelProgramme.h"

#include "platform/Clock.h"
#include "platform/audio/MpegAudioHeader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondabar::station {

namespace {

constexpr int kDefaultBitrateKbps = 128;    // when a file's bit rate is unknown
constexpr size_t kLargestFrameBytes = 2881; // MPEG-1 layer II/III at 384 kbps, 32 kHz, padded
constexpr uint64_t kNsPerSecond = 1000000000;

struct AudioSpan {
    int64_t first = 0;
    int64_t end = 0;
};

// The MPEG frames of an MP3 file: without a leading ID3v2 tag or a trailing ID3v1 tag, which
// would otherwise land in the middle of the stream.
AudioSpan mpegFrames(int fd, int64_t size) {
    AudioSpan span{0, size};
    unsigned char header[10];
    if (size >= 10 && ::pread(fd, header, sizeof header, 0) == 10 && header[0] == 'I' && header[1] == 'D' &&
        header[2] == '3') {
        const int64_t tagSize = (int64_t{header[6] & 0x7F} << 21) | (int64_t{header[7] & 0x7F} << 14) |
                                (int64_t{header[8] & 0x7F} << 7) | int64_t{header[9] & 0x7F};
        span.first = std::min<int64_t>(size, 10 + tagSize + ((header[5] & 0x10) ? 10 : 0));
    }
    char tail[3];
    if (span.end - span.first >= 128 && ::pread(fd, tail, 3, span.end - 128) == 3 && tail[0] == 'T' &&
        tail[1] == 'A' && tail[2] == 'G') {
        span.end -= 128;
    }
    return span;
}

} // namespace

std::vector<size_t> ChannelProgramme::mp3Songs(const MusicLibrary& library, const Channel& channel) {
    std::vector<size_t> songs;
    for (const size_t index : channel.songIndexes) {
        if (library.songs()[index].extension == "mp3") {
            songs.push_back(index);
        }
    }
    return songs;
}

ChannelProgramme::ChannelProgramme(const MusicLibrary& library, const Channel& channel, SongPicker& picker)
    : library_(library)
    , channel_(channel)
    , picker_(picker)
    , songs_(mp3Songs(library, channel)) {
    if (!songs_.empty()) {
        upcoming_ = picker_.pick(channel_.id, songs_);
    }
}

ChannelProgramme::~ChannelProgramme() {
    closeSong();
}

const Song& ChannelProgramme::upcomingSong() const {
    return library_.songs()[upcoming_];
}

void ChannelProgramme::closeSong() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    song_ = nullptr;
}

bool ChannelProgramme::openUpcoming() {
    // A channel whose files are all gone, or all hold no audio, ends rather than spins.
    while (failuresInARow_ <= songs_.size()) {
        const Song& song = library_.songs()[upcoming_];
        upcoming_ = picker_.pick(channel_.id, songs_);
        const int fd = ::open(song.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            ++failuresInARow_;
            continue;
        }
        const AudioSpan span = mpegFrames(fd, static_cast<int64_t>(info.st_size));
        fd_ = fd;
        song_ = &song;
        offset_ = span.first;
        end_ = span.end;
        isSongStart_ = true;
        songBytes_ = 0;
        return true;
    }
    return false;
}

bool ChannelProgramme::next(size_t maxBytes, Chunk& chunk) {
    for (;;) {
        if (!song_ && !openUpcoming()) {
            return false;
        }
        const auto want = static_cast<size_t>(std::min<int64_t>(
            static_cast<int64_t>(std::max(maxBytes, kLargestFrameBytes) + 4), end_ - offset_));
        buffer_.resize(std::max(maxBytes, kLargestFrameBytes) + 4);
        ssize_t got = 0;
        if (want > 0) {
            do {
                got = ::pread(fd_, buffer_.data(), want, offset_);
            } while (got < 0 && errno == EINTR);
        }
        if (got <= 0) {
            // The song's end (or the file shrank): go on with the next one. A song that gave no
            // audio counts as a failure.
            failuresInARow_ = songBytes_ > 0 ? 0 : failuresInARow_ + 1;
            closeSong();
            continue;
        }
        const auto available = static_cast<size_t>(got);
        const bool isFileEnd = offset_ + got >= end_;
        // Whole frames (and bytes that are none) up to the chunk's size; a frame the buffer holds
        // only in part is left for the next chunk, unless the file ends within it.
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data());
        size_t used = 0;
        uint64_t samples = 0;
        uint32_t rate = 0;
        size_t junkBytes = 0;
        while (used < available) {
            audio::MpegAudioHeader header;
            const bool isFrame = used + 4 <= available && audio::decodeMpegAudioHeader(bytes + used, header);
            if (isFrame && rate != 0 && header.sampleRate != rate) {
                break; // a chunk is timed at one rate: the next one starts here
            }
            if (isFrame && used + header.frameBytes <= available) {
                if (used > 0 && used + header.frameBytes > maxBytes) {
                    break;
                }
                used += header.frameBytes;
                samples += header.samplesPerFrame;
                rate = header.sampleRate;
                continue;
            }
            if (isFrame && !isFileEnd) {
                break; // the frame goes on beyond what was read: it starts the next chunk
            }
            if (used > 0 && used >= maxBytes) {
                break;
            }
            ++used;
            ++junkBytes;
        }
        chunk.bytes = std::string_view(buffer_.data(), used);
        chunk.song = song_;
        chunk.startsSong = isSongStart_;
        // Playing time: the frames' samples at their rate (what is below a nanosecond carried on),
        // and bytes that are no frame at the song's bit rate.
        if (rate != carriedRate_) {
            carriedRate_ = rate;
            carriedNsTimesRate_ = 0;
        }
        int64_t durationNs = 0;
        if (rate > 0) {
            const uint64_t nsTimesRate = samples * kNsPerSecond + carriedNsTimesRate_;
            durationNs = static_cast<int64_t>(nsTimesRate / rate);
            carriedNsTimesRate_ = nsTimesRate % rate;
        }
        const int kbps = song_->bitrateKbps > 0 ? song_->bitrateKbps : kDefaultBitrateKbps;
        durationNs += static_cast<int64_t>(junkBytes * 8 * 1000000 / static_cast<uint64_t>(kbps));
        chunk.durationNs = durationNs;
        isSongStart_ = false;
        offset_ += static_cast<int64_t>(used);
        songBytes_ += static_cast<int64_t>(used);
        return true;
    }
}

void StreamPacer::restart() {
    startNs_ = monotonicNs();
    sentNs_ = 0;
}

int64_t StreamPacer::waitNs() const {
    const auto elapsedNs = static_cast<int64_t>(monotonicNs() - startNs_);
    return std::max<int64_t>(0, sentNs_ - leadNs_ - elapsedNs);
}

} // namespace ondabar::station
