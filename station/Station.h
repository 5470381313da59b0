#pragma once

#include "station/HttpServer.h"
#include "station/IcecastPublisher.h"
#include "station/MusicLibrary.h"
#include "station/SongPicker.h"
#include "station/StationList.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// The radio service over a music library: the channel list, the next song of a channel, the
// songs' audio and pictures with byte ranges, and an endless real-time stream per channel.
//
//   GET /j/app/radio/channels                          {"channels":[{"channel_id":"1",…}]}
//   GET /j/app/radio/people?app_name=…&channel=1&type=n&version=100
//                                                      {"r":0,"song":[{"url":…,…}]}
//   GET /audio/<id>.<ext>, GET /picture/<id>.<ext>     the files, with Range support
//   GET /live/<channel_id>                             ICY stream of the channel's MP3 songs
//
// Usable in-process: start it on 127.0.0.1 port 0, read `baseUrl()`, and stop it (or destroy it)
// from the thread that owns it. Requests are answered on the server's own threads.

namespace ondabar::station {

struct StationOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;                   // 0 picks a free port
    uint64_t randomSeed = 0;             // 0 seeds the song choice from the system
    size_t maxConnections = 256;         // ordinary requests answered at once
    size_t maxLiveListeners = 64;        // live streams at once, counted apart from the above
    size_t maxWaitingConnections = 4096; // connections still sending their request head
    int requestTimeoutMs = 10000;        // for the whole request head to arrive
    int sendIdleTimeoutMs = 5000;        // a client that takes no byte of its answer for this long is cut
    // Audio bytes between the titles of a live stream, for a listener that asks for them.
    uint32_t icyMetadataIntervalBytes = 16000;
    // Scheme, host and optional path prefix the song links start with ("https://radio.example");
    // empty: the address the station listens on (for a wildcard address, the local address each
    // client reached). Never taken from a request.
    std::string publicUrl;
    // Audio and picture files are handed to the web server in front (X-Accel-Redirect to
    // kProxyLibraryLocation, which it maps to the library folder) instead of being sent here.
    bool isBehindProxy = false;
    std::vector<LiveStation> stations; // live channels after the library's
    // Publish the library's channels to Icecast; each published channel is listed once more, as a
    // live channel after the stations, whose song is the mount's public URL.
    std::optional<IcecastTarget> icecast;
};

// The internal location of the web server in front that maps to the library's real path.
inline constexpr const char* kProxyLibraryLocation = "/internal-library/";

// A public URL as `--public-url` takes it: http or https, a host, an optional path prefix, no
// query, fragment, blanks or control bytes. Answers it without a trailing slash, or empty when
// it is not usable.
std::string normalisedPublicUrl(const std::string& url);

class Station {
public:
    // Serves `library`; null with `error` set when the address cannot be used.
    static std::unique_ptr<Station> start(std::shared_ptr<const MusicLibrary> library,
                                          const StationOptions& options, std::string* error);
    // Scans `musicRoot` first; fails with the scanner's message when it holds no audio.
    static std::unique_ptr<Station> start(const std::filesystem::path& musicRoot,
                                          const StationOptions& options, std::string* error);
    ~Station();

    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Ends every connection, live streams included, and joins the server's threads.
    void stop();

    uint16_t port() const;
    std::string baseUrl() const;
    size_t activeConnections() const;
    // The Icecast mounts the channels are published to (none without StationOptions::icecast).
    std::vector<IcecastPublisher::Mount> icecastMounts() const;
    size_t waitingConnections() const; // still sending their request head
    // Answers being sent without a thread, and those cut for taking nothing for the send timeout.
    size_t sendingConnections() const;
    uint64_t cutSendingConnections() const;
    const MusicLibrary& library() const { return *library_; }
    // Replaces the live channels (the user edited the stations file): answers from now on list
    // these, and after them the channels published to Icecast. Any thread.
    void setStations(std::vector<LiveStation> stations);

private:
    Station(std::shared_ptr<const MusicLibrary> library, uint64_t seed);
    void handle(const HttpRequest& request, HttpConnection& connection);
    void answerChannels(HttpConnection& connection);
    void answerNextSong(const HttpRequest& request, HttpConnection& connection);
    void answerSong(const HttpRequest& request, HttpConnection& connection, const std::string& fileName);
    void answerPicture(const HttpRequest& request, HttpConnection& connection, const std::string& fileName);
    void answerLive(const HttpRequest& request, HttpConnection& connection, const std::string& channelId);
    // Serves a file of the library here, or hands it to the web server in front.
    void serveLibraryFile(const HttpRequest& request, HttpConnection& connection,
                          const std::filesystem::path& path, const std::string& mimeType);
    std::string urlBase(const HttpRequest& request) const;

    const std::shared_ptr<const MusicLibrary> library_; // immutable
    std::string publicUrl_;                             // immutable after start()
    bool isBehindProxy_ = false;                        // immutable after start()
    uint32_t icyMetadataIntervalBytes_ = 16000;         // immutable after start()
    SongPicker nextSongPicker_;                         // thread-safe
    SongPicker livePicker_;                             // thread-safe
    // Replaced whole by setStations; each answer reads the list it loaded.
    std::atomic<std::shared_ptr<const StationChannels>> stations_;
    std::unique_ptr<IcecastPublisher> publisher_; // set once in start(), or none
    std::unique_ptr<HttpServer> server_;          // set once in start()
};

// Writes an error answer: the status and {"r":1,"err":message}.
void respondJsonError(HttpConnection& connection, int status, const std::string& message);

// An endless stream of the channel's MP3 songs paced by their playing time, until the client goes
// away or the server stops; with `metadataIntervalBytes` > 0, with the songs' titles in the stream
// every that many bytes. Defined in LiveStream.cpp.
void streamLive(HttpConnection& connection, const MusicLibrary& library, const Channel& channel,
                SongPicker& picker, uint32_t metadataIntervalBytes);

} // namespace ondabar::station
