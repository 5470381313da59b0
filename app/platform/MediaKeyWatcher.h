#pragma once

#include "app/platform/SystemDefinedEvent.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace ondabar {

class MediaKeyWatcher;
class UserDefaults;

// Receives the media keys. Main thread.
class MediaKeyReceiver {
public:
    virtual ~MediaKeyReceiver() = default;
    // `watcher` is absent when the event came through the application's own event dispatch.
    virtual void onMediaKeyEvent(MediaKeyWatcher* watcher, const SystemDefinedEvent& event) = 0;
    // An MPRIS remote set the Volume property (any value it sent; the receiver clamps it).
    virtual void volumeRequested(MediaKeyWatcher* watcher, double volume) {
        (void)watcher;
        (void)volume;
    }
};

// The media keys of the desktop. The desktop's media-key service (and every MPRIS remote: panel
// widgets, playerctl, phone remotes) drives media players through MPRIS2 on the session bus, so
// the watcher is an MPRIS2 player named org.mpris.MediaPlayer2.ondabar: PlayPause, Next and
// Previous become key-down system-defined events (play/pause 16, fast-forward 19, rewind 20);
// Play and Pause become play/pause only when they would change the playback status. The watcher
// also publishes PlaybackStatus, Metadata (artist, title, art URL) and Volume with
// PropertiesChanged, so desktop media widgets show the song and the volume; a remote that writes
// Volume reaches the receiver's `volumeRequested`.
//
// The watcher "uses a global tap" when the user has not opted out (the boolean preference
// `kOptOutKey`) and it holds (or, before it starts, can reach the bus to hold) its bus name.
// Otherwise the application's own event dispatch is the road for media keys.
//
// Thread contract: main thread only. QtDBus delivers the MPRIS calls on the main thread; the
// events reach the receiver later through the event loop (posted, never inline).
class MediaKeyWatcher : public QObject {
    Q_OBJECT
public:
    static const QString kOptOutKey;       // boolean; true disables the watcher
    static const QString kApplicationsKey; // array of desktop identifiers
    static const QString kBusName;
    static const QString kObjectPath;

    // The app's own desktop identifier followed by twenty other media players'.
    static QStringList defaultMediaKeyUserBundleIdentifiers();
    // The preferences the class query and the application list are read from.
    static void setPreferences(std::shared_ptr<UserDefaults> preferences);
    static std::shared_ptr<UserDefaults> preferences();
    // Asked anew each time: no opt-out, and the bus name is held (or reachable, before start).
    static bool usesGlobalMediaKeyTap();

    explicit MediaKeyWatcher(std::weak_ptr<MediaKeyReceiver> receiver,
                             QDBusConnection bus = QDBusConnection::sessionBus());
    ~MediaKeyWatcher() override;

    // Registers the MPRIS player and takes the bus name. False (one log line) when the bus is not
    // reachable or another process holds the name.
    bool startWatchingMediaKeys();
    void stopWatchingMediaKeys();
    bool isWatching() const { return watching_; }
    const QStringList& mediaKeyApplications() const { return applications_; }

    // What the desktop's media widgets show.
    void setPlaybackStatus(const QString& status); // "Playing", "Paused" or "Stopped"
    void setMetadata(const QString& artist, const QString& title, const QString& artUrl);
    QString playbackStatus() const { return playbackStatus_; }
    // The volume the player plays at (0..1), as MPRIS shows it.
    void setVolume(double volume);
    double volume() const { return volume_; }
    // A remote's write of Volume: handed to the receiver.
    void requestVolume(double volume);
    QVariantMap metadata() const { return metadata_; }

    // The MPRIS commands.
    void playPause();
    void play();
    void pause();
    void stop();
    void next();
    void previous();
    void quit();

private:
    void deliver(int32_t keyCode);
    void emitPropertiesChanged(const QVariantMap& changed);

    std::weak_ptr<MediaKeyReceiver> receiver_;
    QDBusConnection bus_;
    bool watching_ = false;
    QStringList applications_;
    QString playbackStatus_ = QStringLiteral("Stopped");
    QVariantMap metadata_;
    double volume_ = 1.0;
    unsigned trackNumber_ = 0;
};

} // namespace ondabar
