#include "app/platform/MediaKeyWatcher.h"

#include "app/platform/MprisAdaptors.h"
#include "app/platform/QtText.h"
#include "app/platform/UserDefaults.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMetaObject>

namespace ondabar {

const QString MediaKeyWatcher::kOptOutKey = QStringLiteral("mediaKeysDisabled");
const QString MediaKeyWatcher::kApplicationsKey = QStringLiteral("mediaKeyApplications");
const QString MediaKeyWatcher::kBusName = QStringLiteral("org.mpris.MediaPlayer2.ondabar");
const QString MediaKeyWatcher::kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");

namespace {
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// A static inside a function is built on first use, so it does not depend on the order in which
// other files' statics are initialized.
std::shared_ptr<UserDefaults>& preferencesSlot() {
    static std::shared_ptr<UserDefaults> preferences; // main thread
    return preferences;
}

// The watcher that is watching now, if any (main thread).
MediaKeyWatcher* activeWatcher = nullptr;
} // namespace

QStringList MediaKeyWatcher::defaultMediaKeyUserBundleIdentifiers() {
    return {
        QStringLiteral("ondabar"),
        QStringLiteral("org.gnome.Rhythmbox3"),
        QStringLiteral("org.gnome.Music"),
        QStringLiteral("org.gnome.Totem"),
        QStringLiteral("org.gnome.Lollypop"),
        QStringLiteral("vlc"),
        QStringLiteral("audacious"),
        QStringLiteral("org.kde.elisa"),
        QStringLiteral("org.kde.amarok"),
        QStringLiteral("org.kde.juk"),
        QStringLiteral("org.clementine_player.Clementine"),
        QStringLiteral("org.strawberrymusicplayer.strawberry"),
        QStringLiteral("io.github.quodlibet.QuodLibet"),
        QStringLiteral("deadbeef"),
        QStringLiteral("org.exaile.Exaile"),
        QStringLiteral("io.bassi.Amberol"),
        QStringLiteral("com.github.neithern.g4music"),
        QStringLiteral("io.github.celluloid_player.Celluloid"),
        QStringLiteral("org.xfce.Parole"),
        QStringLiteral("mpv"),
        QStringLiteral("spotify"),
    };
}

// Replaces the preferences for all watchers; passing null goes back to the standard ones.
void MediaKeyWatcher::setPreferences(std::shared_ptr<UserDefaults> preferences) {
    preferencesSlot() = std::move(preferences);
}

std::shared_ptr<UserDefaults> MediaKeyWatcher::preferences() {
    auto& slot = preferencesSlot();
    return slot ? slot : UserDefaults::standardUserDefaults();
}

// The opt-out preference wins over everything. With an active watcher the answer is its real
// state; without one it is only a forecast, since a connected bus does not prove that the name can
// be taken.
bool MediaKeyWatcher::usesGlobalMediaKeyTap() {
    if (preferences()->boolForKey(kOptOutKey)) {
        return false;
    }
    if (activeWatcher) {
        return activeWatcher->watching_;
    }
    return QDBusConnection::sessionBus().isConnected();
}

MediaKeyWatcher::MediaKeyWatcher(std::weak_ptr<MediaKeyReceiver> receiver, QDBusConnection bus)
    : receiver_(std::move(receiver))
    , bus_(std::move(bus)) {
    // The adaptors are children of this object: `registerObject` finds them that way when it
    // exports adaptors, and they are deleted along with it.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
}

// Gives up the bus name and the object path, so that neither outlives the watcher.
MediaKeyWatcher::~MediaKeyWatcher() {
    stopWatchingMediaKeys();
}

// Returns true when already watching, without reading the preferences again. A failed start leaves
// nothing registered, so it can be repeated.
bool MediaKeyWatcher::startWatchingMediaKeys() {
    if (watching_) {
        return true;
    }
    // Read afresh at each start, so a changed list takes effect after a stop and a new start. A
    // missing list counts as empty, and entries that are not strings are skipped.
    const auto list = preferences()->arrayForKey(kApplicationsKey);
    applications_.clear();
    for (const QJsonValue& id : list.value_or(QJsonArray())) {
        if (id.isString()) {
            applications_.append(id.toString());
        }
    }
    if (!bus_.isConnected()) {
        logf("Media keys: no session bus (%@)", text(bus_.lastError().message()));
        return false;
    }
    // The object comes before the name: a client that sees the name appear can call the object at
    // once.
    if (!bus_.registerObject(kObjectPath, this, QDBusConnection::ExportAdaptors)) {
        logf("Media keys: cannot register %@ on the session bus", text(kObjectPath));
        return false;
    }
    if (!bus_.registerService(kBusName)) {
        logf("Media keys: the bus name %@ is held by another program (%@)", text(kBusName),
             text(bus_.lastError().message()));
        // Undoes the registration above, so that no player object stays exported without its name.
        bus_.unregisterObject(kObjectPath);
        return false;
    }
    watching_ = true;
    activeWatcher = this;
    return true;
}

// May be called repeatedly, or without a start; only a watcher that is watching has something to
// unregister.
void MediaKeyWatcher::stopWatchingMediaKeys() {
    if (activeWatcher == this) {
        activeWatcher = nullptr;
    }
    if (!watching_) {
        return;
    }
    watching_ = false;
    bus_.unregisterService(kBusName);
    bus_.unregisterObject(kObjectPath);
}

// Whether the watcher is watching is checked when the call arrives, not when the posted event
// runs. The receiver is held weakly: if it is gone by then, the event is dropped, and the lock
// keeps it alive during the handler. Destroying the watcher discards events still queued for it.
void MediaKeyWatcher::deliver(int32_t keyCode) {
    if (!watching_) {
        return;
    }
    const SystemDefinedEvent event = SystemDefinedEvent::mediaKey(keyCode);
    // Posted, so the D-Bus call is answered before the command runs.
    QMetaObject::invokeMethod(
        this,
        [this, event] {
            if (auto receiver = receiver_.lock()) {
                receiver->onMediaKeyEvent(this, event);
            }
        },
        Qt::QueuedConnection);
}

void MediaKeyWatcher::playPause() {
    deliver(SystemDefinedEvent::kKeyPlay);
}

void MediaKeyWatcher::play() {
    // Play and pause share one key code, so the last status set decides whether to send it: Play
    // during "Playing" sends nothing, which keeps it from acting as Pause.
    if (playbackStatus_ != QLatin1String("Playing")) {
        deliver(SystemDefinedEvent::kKeyPlay);
    }
}

void MediaKeyWatcher::pause() {
    if (playbackStatus_ == QLatin1String("Playing")) {
        deliver(SystemDefinedEvent::kKeyPlay);
    }
}

void MediaKeyWatcher::stop() {
    // Stop acts as Pause, so it sends nothing unless the status is "Playing" and cannot start
    // playback.
    pause();
}
void MediaKeyWatcher::next() {
    deliver(SystemDefinedEvent::kKeyFast);
}
void MediaKeyWatcher::previous() {
    deliver(SystemDefinedEvent::kKeyRewind);
}

void MediaKeyWatcher::quit() {
    if (watching_) {
        // Queued, so that the D-Bus call returns before the event loop is told to end.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    }
}

void MediaKeyWatcher::setPlaybackStatus(const QString& status) {
    // Repeating the same status sends no signal.
    if (status == playbackStatus_) {
        return;
    }
    // Stored even while not watching, so that a client reads the current status after a later
    // start.
    playbackStatus_ = status;
    emitPropertiesChanged({{QStringLiteral("PlaybackStatus"), status}});
}

void MediaKeyWatcher::setMetadata(const QString& artist, const QString& title, const QString& artUrl) {
    QVariantMap metadata;
    // The number grows with each call, so listeners see a new track even when the texts repeat:
    // after track/4 comes track/5. The D-Bus type must be an object path, not a plain string.
    metadata.insert(
        QStringLiteral("mpris:trackid"),
        QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/ondabar/track/%1").arg(++trackNumber_))));
    metadata.insert(QStringLiteral("xesam:title"), title);
    // MPRIS defines the artist as a list of strings, so the single name is wrapped in one.
    metadata.insert(QStringLiteral("xesam:artist"), QStringList{artist});
    if (!artUrl.isEmpty()) {
        metadata.insert(QStringLiteral("mpris:artUrl"), artUrl);
    }
    // The whole map is replaced, so a song without a picture does not keep the previous song's
    // artUrl.
    metadata_ = metadata;
    emitPropertiesChanged({{QStringLiteral("Metadata"), metadata}});
}

void MediaKeyWatcher::setVolume(double volume) {
    if (volume == volume_) {
        return;
    }
    volume_ = volume;
    emitPropertiesChanged({{QStringLiteral("Volume"), volume}});
}

void MediaKeyWatcher::requestVolume(double volume) {
    if (auto receiver = receiver_.lock()) {
        receiver->volumeRequested(this, volume);
    }
}

void MediaKeyWatcher::emitPropertiesChanged(const QVariantMap& changed) {
    if (!watching_) {
        return;
    }
    QDBusMessage signal = QDBusMessage::createSignal(
        kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    // The signal carries the interface, the changed values and the names of properties invalidated
    // without a value; the last list is empty because the new values are always sent along. The
    // interface is fixed, so `changed` may hold only properties of the Player interface.
    signal << kPlayerInterface << changed << QStringList();
    bus_.send(signal);
}

// ---- Adaptors ----

MprisRootAdaptor::MprisRootAdaptor(MediaKeyWatcher* watcher)
    : QDBusAbstractAdaptor(watcher)
    , watcher_(watcher) {}

void MprisRootAdaptor::Quit() {
    watcher_->quit();
}

MprisPlayerAdaptor::MprisPlayerAdaptor(MediaKeyWatcher* watcher)
    : QDBusAbstractAdaptor(watcher)
    , watcher_(watcher) {}

QString MprisPlayerAdaptor::playbackStatus() const {
    return watcher_->playbackStatus();
}
QVariantMap MprisPlayerAdaptor::metadata() const {
    return watcher_->metadata();
}
double MprisPlayerAdaptor::volume() const {
    return watcher_->volume();
}
void MprisPlayerAdaptor::setVolume(double volume) {
    watcher_->requestVolume(volume);
}
void MprisPlayerAdaptor::PlayPause() {
    watcher_->playPause();
}
void MprisPlayerAdaptor::Play() {
    watcher_->play();
}
void MprisPlayerAdaptor::Pause() {
    watcher_->pause();
}
void MprisPlayerAdaptor::Stop() {
    watcher_->stop();
}
void MprisPlayerAdaptor::Next() {
    watcher_->next();
}
void MprisPlayerAdaptor::Previous() {
    watcher_->previous();
}

} // namespace ondabar
