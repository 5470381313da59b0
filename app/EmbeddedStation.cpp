#include "app/EmbeddedStation.h"

#include "app/DemoLibraryProcess.h"
#include "app/platform/QtText.h"
#include "platform/Log.h"
#include "station/DemoLibrary.h"
#include "station/Station.h"

#include <QStandardPaths>

#include <cstdio>
#include <unistd.h>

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

std::unique_ptr<EmbeddedStation> EmbeddedStation::start(Library library) {
    station::StationOptions options; // 127.0.0.1, a free port
    std::string error;
    if (library == Library::MusicFolderOrDemo) {
        const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        if (!music.isEmpty()) {
            if (auto s =
                    station::Station::start(std::filesystem::path(music.toStdString()), options, &error)) {
                logf("Radio service: the music folder %@ at %@", text(music), s->baseUrl());
                return std::unique_ptr<EmbeddedStation>(new EmbeddedStation(std::move(s)));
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
        logf("Radio service: cannot make the demo library (%@)", error);
        return nullptr;
    }
    auto s = station::Station::start(*folder, options, &error);
    if (!s) {
        logf("Radio service: cannot start the demo station (%@)", error);
        return nullptr;
    }
    logf("Radio service: the demo library at %@", s->baseUrl());
    return std::unique_ptr<EmbeddedStation>(new EmbeddedStation(std::move(s)));
}

} // namespace ondabar
