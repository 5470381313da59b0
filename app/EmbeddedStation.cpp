#include "app/EmbeddedStation.h"

#include "app/DefConfig.h"
#include "app/DemoLibraryProcess.h"
#include "app/platform/QtText.h"
#include "app/platform/UserDefaults.h"
#include "platform/Log.h"
#include "station/DemoLibrary.h"
#include "station/Station.h"
#include "station/StationsFile.h"

#include <QJsonObject>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace ondabar {

EmbeddedStation::EmbeddedStation(std::unique_ptr<station::Station> station)
    : station_(std::move(station)) {}

EmbeddedStation::~EmbeddedStation() {
    if (station_) {
        station_->stop();
    }
}

QString EmbeddedStation::baseUrl() const {
    return QString::fromStdString(station_->baseUrl());
}

void EmbeddedStation::setStations(std::vector<station::LiveStation> stations) {
    station_->setStations(std::move(stations));
}

std::filesystem::path EmbeddedStation::standardStationsFile() {
    return UserDefaults::standardPath().parent_path() / "stations.m3u";
}

std::optional<std::vector<station::LiveStation>> EmbeddedStation::loadStations(const std::string& file,
                                                                               std::string* error) {
    std::filesystem::path path = file;
    std::error_code missing;
    if (path.empty()) {
        path = standardStationsFile();
        if (!std::filesystem::exists(path, missing)) {
            return std::vector<station::LiveStation>();
        }
    } else if (!std::filesystem::exists(path, missing)) {
        if (error) {
            *error = "cannot read the stations file " + path.string() + ": " + std::strerror(ENOENT);
        }
        return std::nullopt;
    }
    // A file whose last station was removed from the menu lists none, and is no error.
    auto stations = station::readStationsFileIfAny(path, error);
    if (stations) {
        logf("Radio service: %d stations from %@", static_cast<int32_t>(stations->size()), path.string());
    }
    return stations;
}

std::unique_ptr<EmbeddedStation> EmbeddedStation::serve(const std::filesystem::path& folder,
                                                        std::vector<station::LiveStation> stations,
                                                        std::string* error) {
    station::StationOptions options; // 127.0.0.1, a free port
    // Copied rather than moved, because forgetOutdatedChannelList() needs the same list after the
    // start.
    options.stations = stations;
    auto s = station::Station::start(folder, options, error);
    if (!s) {
        return nullptr;
    }
    std::unique_ptr<EmbeddedStation> embedded(new EmbeddedStation(std::move(s)));
    embedded->forgetOutdatedChannelList(stations);
    return embedded;
}

std::unique_ptr<EmbeddedStation> EmbeddedStation::start(Library library, const std::string& stationsFile,
                                                        std::string* failure) {
    auto started = startServing(library, stationsFile, failure);
    if (started) {
        started->stationsFile_ =
            stationsFile.empty() ? standardStationsFile() : std::filesystem::path(stationsFile);
    }
    return started;
}

std::unique_ptr<EmbeddedStation>
EmbeddedStation::startServing(Library library, const std::string& stationsFile, std::string* failure) {
    std::string error;
    const auto fail = [&](const std::string& reason) -> std::unique_ptr<EmbeddedStation> {
        logf("Radio service: %@", reason);
        if (failure) {
            *failure = reason;
        }
        return nullptr;
    };
    auto stations = loadStations(stationsFile, &error);
    if (!stations) {
        if (!stationsFile.empty()) {
            return fail(error);
        }
        logf("Radio service: %@", error);
        stations.emplace();
    }
    if (library == Library::MusicFolderOrDemo) {
        const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        if (!music.isEmpty()) {
            if (auto s = serve(std::filesystem::path(music.toStdString()), *stations, &error)) {
                logf("Radio service: the music folder %@ at %@", text(music), text(s->baseUrl()));
                return s;
            }
            logf("Radio service: the music folder %@ cannot be served (%@); using the demo library",
                 text(music), error);
        }
    }
    station::DemoOptions demo;
    if (::isatty(STDERR_FILENO) == 1) {
        demo.progress = [](int done, int total) {
            std::fprintf(stderr, "\rMaking the demo library: %d/%d songs%s", done, total,
                         done == total ? "\n" : "");
        };
    }
    const auto folder = ensureDemoLibraryInChild(station::defaultCacheFolder(), demo, &error);
    if (!folder) {
        return fail("cannot make the demo library (" + error + ")");
    }
    auto s = serve(*folder, std::move(*stations), &error);
    if (!s) {
        return fail("cannot start the demo station (" + error + ")");
    }
    logf("Radio service: the demo library at %@", text(s->baseUrl()));
    return s;
}

// Rebuilds the list of id and name pairs that the running station offers, library channels first
// and live stations after them, and drops the saved list when it differs.
void EmbeddedStation::forgetOutdatedChannelList(const std::vector<station::LiveStation>& stations) const {
    auto& config = DefConfig::sharedInstance();
    const auto saved = config.getChannels();
    if (!saved) {
        return;
    }
    QList<QPair<QString, QString>> served;
    for (const station::Channel& channel : station_->library().channels()) {
        served.append({QString::fromStdString(channel.id), QString::fromStdString(channel.name)});
    }
    // With 3 library channels this passes 4. The ids made here must equal those in the list the
    // service gives out, or the saved list would be dropped at every start.
    const station::StationChannels live(stations, station_->library().channels().size() + 1);
    for (size_t i = 0; i < stations.size(); ++i) {
        served.append({QString::fromStdString(live.channelId(i)), QString::fromStdString(stations[i].name)});
    }
    QList<QPair<QString, QString>> listed;
    for (const QJsonValue& record : *saved) {
        const QJsonObject object = record.toObject();
        // Going through toVariant() reads an id saved as a number or as text alike: 5 and "5" both
        // become "5". A record that is not an object gives two empty strings.
        listed.append({object.value(QStringLiteral("channel_id")).toVariant().toString(),
                       object.value(QStringLiteral("name")).toString()});
    }
    // Order counts, so a moved or renamed channel is a change as well. Only the list is removed;
    // the chosen channel stays saved.
    if (listed != served) {
        logf("Radio service: its channels have changed since the channel list was saved; fetching it again");
        config.putChannels(std::nullopt);
    }
}

} // namespace ondabar
