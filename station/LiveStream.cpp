#include "station/ChannelProgramme.h"
#include "station/IcyMetadataWriter.h"
#include "station/Station.h"

namespace ondabar::station {

namespace {

constexpr int64_t kBurstNs = 2000000000; // sent at once so a player can start without waiting
constexpr size_t kChunkBytes = 4096;
constexpr int kDefaultBitrateKbps = 128; // when a file's bit rate is unknown
constexpr int64_t kNsPerMs = 1000000;

} // namespace

void streamLive(HttpConnection& connection, const MusicLibrary& library, const Channel& channel,
                SongPicker& picker, uint32_t metadataIntervalBytes) {
    ChannelProgramme programme(library, channel, picker);
    if (!programme.hasSongs()) {
        respondJsonError(connection, 404, "channel " + channel.id + " has no MP3 songs to stream");
        return;
    }
    const int firstBitrate =
        programme.upcomingSong().bitrateKbps > 0 ? programme.upcomingSong().bitrateKbps : kDefaultBitrateKbps;
    std::string head = "ICY 200 OK\r\n"
                       "icy-name: " +
                       icyHeaderText(channel.name) +
                       "\r\n"
                       "icy-pub: 0\r\n"
                       "icy-br: " +
                       std::to_string(firstBitrate) + "\r\n";
    if (metadataIntervalBytes > 0) {
        head += "icy-metaint: " + std::to_string(metadataIntervalBytes) + "\r\n";
    }
    head += "Content-Type: audio/mpeg\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n";
    if (!connection.write(head) || connection.isHead()) {
        return;
    }
    IcyMetadataWriter titles(metadataIntervalBytes);
    std::string withTitles;
    StreamPacer pacer(kBurstNs);
    pacer.restart();
    ChannelProgramme::Chunk chunk;
    while (programme.next(kChunkBytes, chunk)) {
        if (const int64_t waitNs = pacer.waitNs(); waitNs > 0) {
            if (!connection.waitWhileConnected((waitNs + kNsPerMs - 1) / kNsPerMs)) {
                return;
            }
        }
        std::string_view bytes = chunk.bytes;
        if (metadataIntervalBytes > 0) {
            if (chunk.startsSong) {
                titles.setTitle(icyStreamTitle(chunk.song->artist, chunk.song->title));
            }
            withTitles.clear();
            titles.interleave(bytes, withTitles);
            bytes = withTitles;
        }
        if (!connection.write(bytes)) {
            return;
        }
        pacer.sent(chunk.durationNs);
    }
}

} // namespace ondabar::station
