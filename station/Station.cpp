#include "station/Station.h"

#include "station/PercentEncoding.h"

#include "station/ByteServing.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ondabar::station {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// The -1 keeps the text on one line, and the false leaves non-ASCII characters unescaped.
std::string dumpJson(const nlohmann::json& value) {
    // Names and tags may hold bytes that are not UTF-8; they are replaced rather than failing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A path relative to the library root as a URL path: every byte but the unreserved ones and the
// slash percent-encoded, so the web server in front reads back exactly the same bytes.
std::string encodePath(const std::string& path) {
    return percentEncoded(path, "/");
}

// Opens `path`, a file below `root`, refusing a symbolic link anywhere below the root: a file or
// folder swapped for a link after the scan cannot lead outside. Kernels without openat2 fall back
// to refusing a link in the last part only.
int openBelowRoot(const std::filesystem::path& root, const std::filesystem::path& path) {
    // O_PATH gives a descriptor that only marks the folder as the starting point for the lookup;
    // it cannot be read from.
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0) {
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        // RESOLVE_BENEATH refuses a path that climbs out of the root, for example through "..",
        // and RESOLVE_NO_SYMLINKS refuses a link in any part of the path.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const std::string relative = path.lexically_relative(root).string();
        const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
        // Saved at once, because the close that follows may overwrite errno.
        const int openError = errno;
        ::close(rootFd);
        // Only ENOSYS, a kernel without this call, goes on to the fallback. Any other failure,
        // such as ELOOP for a link, is returned as -1; trying again below would undo the refusal.
        if (fd >= 0 || openError != ENOSYS) {
            return static_cast<int>(fd);
        }
    }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

} // namespace

// Checks the scheme, then the host part, then every character, and returns the URL without its
// trailing slashes. An empty result means refused, which start turns into an error.
std::string normalisedPublicUrl(const std::string& url) {
    std::string_view rest(url);
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return {};
    }
    // Without a slash, find gives npos and substr then takes the whole rest as the authority.
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    // Refuses a missing host, a port without a host, and user information before an "@".
    if (authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos) {
        return {};
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Spaces, control characters and bytes outside ASCII are refused. A "?" or "#" would turn
        // the paths appended later into part of a query or fragment.
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\\' || c == '?' || c == '#' || c == '<' ||
            c == '>') {
            return {};
        }
    }
    std::string out = url;
    // The loop stops before it reaches the scheme's own slashes, since the authority is known to
    // be non-empty. An ending of "/app//" becomes "/app".
    while (out.back() == '/') {
        out.pop_back();
    }
    return out;
}

// An "r" of 1 marks an error, where a song answer has 0. The message may quote bytes sent by the
// client, so it goes through dumpJson, which replaces invalid UTF-8 instead of throwing; handle
// also calls this from its catch block, where a throw would escape.
void respondJsonError(HttpConnection& connection, int status, const std::string& message) {
    connection.respond(status, kJsonType, dumpJson({{"r", 1}, {"err", message}}),
                       {{"Cache-Control", "no-store"}});
}

// Seed 0 is passed on as 0, so each picker seeds itself from the system. Any other seed is shifted
// by one for the second picker, so that the two do not follow the same sequence: 7 gives 7 and 8.
Station::Station(std::shared_ptr<const MusicLibrary> library, uint64_t seed)
    : library_(std::move(library))
    , nextSongPicker_(seed)
    , livePicker_(seed == 0 ? 0 : seed + 1) {}

std::unique_ptr<Station> Station::start(std::shared_ptr<const MusicLibrary> library,
                                        const StationOptions& options, std::string* error) {
    if (!library) {
        if (error) {
            *error = "no music library";
        }
        return nullptr;
    }
    std::unique_ptr<Station> station(new Station(std::move(library), options.randomSeed));
    if (options.icecast) {
        station->publisher_ = IcecastPublisher::create(
            station->library_, *options.icecast, options.randomSeed == 0 ? 0 : options.randomSeed + 2, error);
        if (!station->publisher_) {
            return nullptr;
        }
    }
    station->setStations(options.stations);
    if (!options.publicUrl.empty()) {
        station->publicUrl_ = normalisedPublicUrl(options.publicUrl);
        if (station->publicUrl_.empty()) {
            if (error) {
                *error = "not a usable public URL (http or https, a host, no query): " + options.publicUrl;
            }
            return nullptr;
        }
    }
    station->isBehindProxy_ = options.isBehindProxy;
    station->icyMetadataIntervalBytes_ = options.icyMetadataIntervalBytes;
    HttpServer::Options serverOptions;
    serverOptions.host = options.host;
    serverOptions.port = options.port;
    serverOptions.maxConnections = options.maxConnections;
    serverOptions.maxStreams = options.maxLiveListeners;
    serverOptions.maxWaitingConnections = options.maxWaitingConnections;
    serverOptions.requestTimeoutMs = options.requestTimeoutMs;
    serverOptions.sendIdleTimeoutMs = options.sendIdleTimeoutMs;
    serverOptions.isStream = [](const HttpRequest& request) { return request.path.starts_with("/live/"); };
    Station* self = station.get();
    station->server_ = HttpServer::start(
        serverOptions,
        [self](const HttpRequest& request, HttpConnection& connection) { self->handle(request, connection); },
        error);
    if (!station->server_) {
        return nullptr;
    }
    if (station->publisher_) {
        station->publisher_->start();
    }
    return station;
}

std::unique_ptr<Station> Station::start(const std::filesystem::path& musicRoot, const StationOptions& options,
                                        std::string* error) {
    auto library = MusicLibrary::scan(musicRoot, error);
    if (!library) {
        return nullptr;
    }
    return start(std::move(library), options, error);
}

// Stops the server while the fields still exist, since the handler reads them through a raw
// pointer.
Station::~Station() {
    stop();
}

void Station::stop() {
    if (publisher_) {
        publisher_->stop();
    }
    if (server_) {
        server_->stop();
    }
}

std::vector<IcecastPublisher::Mount> Station::icecastMounts() const {
    return publisher_ ? publisher_->mounts() : std::vector<IcecastPublisher::Mount>();
}

// No null check here or in the getters below: start returns a Station only when server_ is set.
uint16_t Station::port() const {
    return server_->port();
}

std::string Station::baseUrl() const {
    return server_->baseUrl();
}

size_t Station::activeConnections() const {
    return server_->activeConnections();
}

size_t Station::waitingConnections() const {
    return server_->waitingConnections();
}

size_t Station::sendingConnections() const {
    return server_->sendingConnections();
}

uint64_t Station::cutSendingConnections() const {
    return server_->cutSendingConnections();
}

std::string Station::urlBase(const HttpRequest& request) const {
    // Links never follow the request's Host field: a client could point them anywhere. They
    // name the public URL, or the address we listen on; on a wildcard address, the one of ours
    // this client reached.
    if (!publicUrl_.empty()) {
        return publicUrl_;
    }
    if (server_->isWildcard() && !request.localHost.empty()) {
        return "http://" + request.localHost + ":" + std::to_string(server_->port());
    }
    return server_->baseUrl();
}

// The numbers given to substr are the lengths of the prefixes, 7 for "/audio/". Everything after
// the prefix, further slashes included, is passed on as one name to look up.
void Station::handle(const HttpRequest& request, HttpConnection& connection) {
    const std::string& path = request.path;
    try {
        if (path == "/j/app/radio/channels") {
            answerChannels(connection);
        } else if (path == "/j/app/radio/people") {
            answerNextSong(request, connection);
        } else if (path.starts_with("/audio/")) {
            answerSong(request, connection, path.substr(7));
        } else if (path.starts_with("/picture/")) {
            answerPicture(request, connection, path.substr(9));
        } else if (path.starts_with("/live/")) {
            answerLive(request, connection, path.substr(6));
        } else {
            respondJsonError(connection, 404, "not found");
        }
    } catch (const std::exception& e) {
        // Nothing may escape onto the server's thread; an answer already begun is cut short.
        if (connection.status() == 0) {
            respondJsonError(connection, 500, e.what());
        }
    }
}

void Station::setStations(std::vector<LiveStation> stations) {
    // The published channels come last: their listeners go to Icecast (or the relays behind its
    // public URL), not to the station.
    if (publisher_) {
        for (const IcecastPublisher::Mount& mount : publisher_->mounts()) {
            stations.push_back({mount.channelName + " (live)", mount.publicUrl});
        }
    }
    stations_.store(
        std::make_shared<const StationChannels>(std::move(stations), library_->channels().size() + 1));
}

void Station::answerChannels(HttpConnection& connection) {
    nlohmann::json channels = nlohmann::json::array();
    for (const Channel& channel : library_->channels()) {
        channels.push_back({{"channel_id", channel.id},
                            {"name", channel.name},
                            {"abbr_en", channel.abbreviation},
                            {"song_count", channel.songIndexes.size()}});
    }
    stations_.load()->appendChannelRecords(channels);
    connection.respond(200, kJsonType, dumpJson({{"channels", channels}}), {{"Cache-Control", "no-store"}});
}

void Station::answerNextSong(const HttpRequest& request, HttpConnection& connection) {
    for (const char* key : {"app_name", "channel", "type", "version"}) {
        if (!request.queryValue(key)) {
            respondJsonError(connection, 400, std::string("missing parameter: ") + key);
            return;
        }
    }
    const std::string& channelId = *request.queryValue("channel");
    const Channel* channel = library_->findChannel(channelId);
    const auto stations = stations_.load();
    if (const LiveStation* live = channel ? nullptr : stations->find(channelId)) {
        connection.respond(
            200, kJsonType,
            dumpJson({{"r", 0}, {"song", nlohmann::json::array({StationChannels::songRecord(*live)})}}),
            {{"Cache-Control", "no-store"}});
        return;
    }
    if (!channel) {
        respondJsonError(connection, 404, "unknown channel: " + channelId);
        return;
    }
    const Song& song = library_->songs()[nextSongPicker_.pick(channel->id, channel->songIndexes)];
    const std::string base = urlBase(request);
    std::string picture;
    if (song.pictureIndex >= 0) {
        picture = base + "/picture/" + library_->pictures()[static_cast<size_t>(song.pictureIndex)].fileName;
    }
    const nlohmann::json record = {{"url", base + "/audio/" + song.fileName},
                                   {"picture", picture},
                                   {"artist", song.artist},
                                   {"title", song.title},
                                   {"album", song.album},
                                   {"length", song.lengthSeconds}};
    connection.respond(200, kJsonType, dumpJson({{"r", 0}, {"song", nlohmann::json::array({record})}}),
                       {{"Cache-Control", "no-store"}});
}

void Station::serveLibraryFile(const HttpRequest& request, HttpConnection& connection,
                               const std::filesystem::path& path, const std::string& mimeType) {
    // The stored real path is opened without following any link below the root, which refuses a
    // link put in the place of the file or a folder since the scan; behind a proxy the check is
    // made here too, and the web server's own disable_symlinks covers the moment between.
    UniqueFd file(openBelowRoot(library_->root(), path));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        respondJsonError(connection, 404, "not found");
        return;
    }
    if (isBehindProxy_) {
        const std::string relative = path.lexically_relative(library_->root()).string();
        connection.respond(200, mimeType, "",
                           {{"X-Accel-Redirect", kProxyLibraryLocation + encodePath(relative)}});
        return;
    }
    serveFile(connection, request, mimeType, std::move(file), static_cast<int64_t>(info.st_size));
}

void Station::answerSong(const HttpRequest& request, HttpConnection& connection,
                         const std::string& fileName) {
    const Song* song = library_->findSong(fileName);
    if (!song) {
        respondJsonError(connection, 404, "not found");
        return;
    }
    serveLibraryFile(request, connection, song->path, song->mimeType);
}

void Station::answerPicture(const HttpRequest& request, HttpConnection& connection,
                            const std::string& fileName) {
    const Picture* picture = library_->findPicture(fileName);
    if (!picture) {
        respondJsonError(connection, 404, "not found");
        return;
    }
    if (!picture->isEmbedded) {
        serveLibraryFile(request, connection, picture->path, picture->mimeType);
        return;
    }
    const std::optional<std::string> bytes = MusicLibrary::readPicture(*picture);
    if (!bytes) {
        respondJsonError(connection, 404, "not found");
        return;
    }
    serveMemory(connection, request, picture->mimeType, *bytes);
}

void Station::answerLive(const HttpRequest& request, HttpConnection& connection,
                         const std::string& channelId) {
    const Channel* channel = library_->findChannel(channelId);
    if (!channel) {
        respondJsonError(connection, 404, "unknown channel: " + channelId);
        return;
    }
    // Titles in the stream only for a listener that asks for them: to anyone else the blocks
    // would be noise in the audio.
    const std::string* metadata = request.header("icy-metadata");
    const bool wantsTitles = metadata && *metadata == "1" && icyMetadataIntervalBytes_ > 0;
    streamLive(connection, *library_, *channel, livePicker_, wantsTitles ? icyMetadataIntervalBytes_ : 0);
}

} // namespace ondabar::station
