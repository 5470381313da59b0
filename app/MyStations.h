#pragma once

// The user's own stations: the stations file (an M3U, station/StationsFile.h), edited from the
// menu and by hand. A station added or removed here is written at once (atomically) and served at
// once; an edit made by hand (or by `ondabar --add-station` from another process) is noticed by
// watching the file and its folder, and served as soon as the file has settled. `changed` follows
// every change of the stations served, so the controller can fetch the channel list again.
//
// Thread contract: main thread.

#include "station/StationList.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QFileSystemWatcher;

namespace ondabar {

class MyStations : public QObject {
    Q_OBJECT
public:
    // `serve`: hands the radio service the stations to list (none when the service is not the
    // built-in one, which alone reads the file).
    MyStations(std::filesystem::path file, std::function<void(std::vector<station::LiveStation>)> serve);
    ~MyStations() override;

    const std::filesystem::path& file() const { return file_; }
    const std::vector<station::LiveStation>& stations() const { return stations_; }
    // The station whose stream is `url`, if it is one of the user's.
    const station::LiveStation* find(const QString& url) const;

    // False, with `error` set to the reason in words, when the URL is refused or the file cannot
    // be written.
    bool add(const QString& url, const QString& name, QString* error);
    bool remove(const QString& url, QString* error);

    // Reads the file again now (the watcher does it by itself).
    void reread();

Q_SIGNALS:
    // The stations served changed.
    void changed();

private:
    void watch();

    std::filesystem::path file_;
    std::function<void(std::vector<station::LiveStation>)> serve_;
    std::vector<station::LiveStation> stations_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
    QTimer settle_; // an edit is read once the file has been quiet for a moment
};

} // namespace ondabar
