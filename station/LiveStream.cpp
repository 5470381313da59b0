#include "station/Station.h"

#include "platform/Clock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondabar::station {

namespace {

constexpr int64_t kBurstMs = 2000; // sent at once so a player can start without waiting
constexpr size_t kChunkBytes = 4096;
constexpr int kDefaultBitrateKbps = 128; // when a file's bit rate is unknown

// Header field text without control characters, so a folder name cannot add header lines.
std::string headerSafe(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    }
    return out;
}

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

void streamLive(HttpConnection& connection, const MusicLibrary& library, const Channel& channel,
                SongPicker& picker) {
    std::vector<size_t> mp3Songs;
    for (const size_t index : channel.songIndexes) {
        if (library.songs()[index].extension == "mp3") {
            mp3Songs.push_back(index);
        }
    }
    if (mp3Songs.empty()) {
        respondJsonError(connection, 404, "channel " + channel.id + " has no MP3 songs to stream");
        return;
    }
    size_t next = picker.pick(channel.id, mp3Songs);
    const int firstBitrate =
        library.songs()[next].bitrateKbps > 0 ? library.songs()[next].bitrateKbps : kDefaultBitrateKbps;
    const std::string head = "ICY 200 OK\r\n"
                             "icy-name: " +
                             headerSafe(channel.name) +
                             "\r\n"
                             "icy-pub: 0\r\n"
                             "icy-br: " +
                             std::to_string(firstBitrate) +
                             "\r\n"
                             "Content-Type: audio/mpeg\r\n"
                             "Cache-Control: no-cache\r\n"
                             "\r\n";
    if (!connection.write(head) || connection.isHead()) {
        return;
    }
    const int64_t startMs = monotonicMs();
    double mediaMs = 0; // playing time of everything sent so far
    size_t failuresInARow = 0;
    std::vector<char> buffer(kChunkBytes);
    for (;;) {
        const Song& song = library.songs()[next];
        next = picker.pick(channel.id, mp3Songs);
        const int fd = ::open(song.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            if (++failuresInARow > mp3Songs.size()) {
                return; // every file is gone: end the stream rather than spin
            }
            continue;
        }
        const AudioSpan span = mpegFrames(fd, static_cast<int64_t>(info.st_size));
        const double bytesPerMs = (song.bitrateKbps > 0 ? song.bitrateKbps : kDefaultBitrateKbps) / 8.0;
        bool isOpen = true;
        int64_t sentBytes = 0;
        for (int64_t offset = span.first; isOpen && offset < span.end;) {
            const int64_t aheadMs = static_cast<int64_t>(mediaMs) - kBurstMs - (monotonicMs() - startMs);
            if (aheadMs > 0 && !connection.waitWhileConnected(aheadMs)) {
                isOpen = false;
                break;
            }
            const auto want =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunkBytes), span.end - offset));
            const ssize_t got = ::pread(fd, buffer.data(), want, offset);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break; // the file shrank: go on with the next song
            }
            isOpen = connection.write(std::string_view(buffer.data(), static_cast<size_t>(got)));
            offset += got;
            sentBytes += got;
            mediaMs += static_cast<double>(got) / bytesPerMs;
        }
        ::close(fd);
        if (!isOpen) {
            return;
        }
        // A song with no audio bytes counts as a failure, so a channel of empty files ends the
        // stream instead of spinning.
        failuresInARow = sentBytes > 0 ? 0 : failuresInARow + 1;
        if (failuresInARow > mp3Songs.size()) {
            return;
        }
    }
}

} // namespace ondabar::station
