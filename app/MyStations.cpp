#include "app/MyStations.h"

#include "app/platform/QtText.h"
#include "platform/Log.h"
#include "station/StationsFile.h"

#include <QFileSystemWatcher>

namespace ondabar {

namespace {
constexpr int kSettleMs = 150;

bool sameStations(const std::vector<station::LiveStation>& a, const std::vector<station::LiveStation>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].url != b[i].url)
            return false;
    return true;
}
} // namespace

MyStations::MyStations(std::filesystem::path file,
                       std::function<void(std::vector<station::LiveStation>)> serve)
    : file_(std::move(file))
    , serve_(std::move(serve))
    , watcher_(std::make_unique<QFileSystemWatcher>()) {
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    connect(&settle_, &QTimer::timeout, this, &MyStations::reread);
    // The file is replaced by a rename when edited (by us, and by most editors), which a watch of
    // the file alone would lose: the folder is watched too, and the file again after each change.
    connect(watcher_.get(), &QFileSystemWatcher::fileChanged, this, [this] { settle_.start(); });
    connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
    std::string error;
    if (auto stations = station::readStationsFileIfAny(file_, &error))
        stations_ = std::move(*stations);
    watch();
}

MyStations::~MyStations() = default;

void MyStations::watch() {
    std::error_code ec;
    const auto folder = file_.parent_path();
    std::filesystem::create_directories(folder, ec);
    const QString folderText = QString::fromStdString(folder.string());
    if (!watcher_->directories().contains(folderText))
        watcher_->addPath(folderText);
    const QString fileText = QString::fromStdString(file_.string());
    if (std::filesystem::exists(file_, ec) && !watcher_->files().contains(fileText))
        watcher_->addPath(fileText);
}

const station::LiveStation* MyStations::find(const QString& url) const {
    const std::string wanted = url.toStdString();
    for (const auto& s : stations_)
        if (s.url == wanted)
            return &s;
    return nullptr;
}

void MyStations::reread() {
    watch();
    std::string error;
    auto stations = station::readStationsFileIfAny(file_, &error);
    if (!stations) {
        // A file being written by an editor may be caught half done; the next change reads it again.
        logf("My stations: %@", error);
        return;
    }
    if (sameStations(*stations, stations_))
        return;
    stations_ = std::move(*stations);
    logf("My stations: %d stations in %@", static_cast<int32_t>(stations_.size()), file_.string());
    if (serve_)
        serve_(stations_);
    Q_EMIT changed();
}

bool MyStations::add(const QString& url, const QString& name, QString* error) {
    std::string reason;
    if (!station::addStationToFile(file_, {name.trimmed().toStdString(), url.trimmed().toStdString()},
                                   &reason)) {
        if (error)
            *error = QString::fromStdString(reason);
        return false;
    }
    reread();
    return true;
}

bool MyStations::remove(const QString& url, QString* error) {
    std::string reason;
    if (!station::removeStationFromFile(file_, url.toStdString(), &reason)) {
        if (error)
            *error = QString::fromStdString(reason);
        return false;
    }
    reread();
    return true;
}

} // namespace ondabar
