#pragma once

#include "app/AudioPlayerPort.h"
#include "app/MenuModel.h"
#include "app/platform/MediaKeyWatcher.h"
#include "app/platform/TrayModule.h"
#include "engine/RPLAudioPlayer.h"

#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ondabar {

// How the controller is wired to the rest of the process.
struct AppDelegateOptions {
    // Scheme and host (and port) of the radio service; a trailing slash is dropped.
    QString serviceBaseURL;
    // Makes the one audio player at launch.
    std::function<std::shared_ptr<AudioPlayerPort>()> makePlayer;
    // The quit command; empty means QCoreApplication::quit.
    std::function<void()> terminate;
    // The bus the media-key watcher registers on.
    std::optional<QDBusConnection> bus;
    // Makes the item in the desktop's status area that shows the status menu (the tray module's);
    // none for the terminal menu and in tests.
    std::function<std::unique_ptr<StatusView>(std::shared_ptr<Menu> menu)> makeStatusItem;
};

// The app's controller: builds the status menu (a menu model, which the tray's status item and
// the terminal menu both show) and the status item at launch, keeps the one audio player and
// the media-key watcher, talks to the radio service, and turns menu commands, player events and
// media keys into playback. One per process; everything runs on the main thread.
class AppDelegate : public QObject,
                    public RPLAudioPlayerDelegate,
                    public MediaKeyReceiver,
                    public std::enable_shared_from_this<AppDelegate> {
    Q_OBJECT
public:
    // The preference that turns the new-song notification on (off unless set).
    static const QString kNotifyOnNewSongKey;

    static std::shared_ptr<AppDelegate> create(AppDelegateOptions options);
    ~AppDelegate() override;

    // Runs the launch sequence, once.
    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}

    // ---- Menu commands ----
    void play();
    void next();
    void checkChannel(MenuItem* sender);

    // ---- Radio service ----
    void getHz();
    void getNext();
    void loadChannelMenu();

    // ---- RPLAudioPlayerDelegate ----
    void didStartPlayingQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId) override;
    void didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer* player,
                                                 const RPLQueueItemId& queueItemId) override;
    void stateChanged(RPLAudioPlayer* player, RPLAudioPlayerState state,
                      RPLAudioPlayerState previousState) override;
    void didFinishPlayingQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                     RPLAudioPlayerStopReason stopReason, double progress,
                                     double duration) override;
    void unexpectedError(RPLAudioPlayer* player, RPLAudioPlayerErrorCode errorCode) override;
    // While a stream that announces its titles plays, the song line, the desktop's media widgets
    // (MPRIS) and, with notifyOnNewSong, a notification follow the title: "Artist - [Title]" when
    // it reads "Artist - Title", else the title as it stands. An empty title brings the song
    // line of the service's song back.
    bool respondsToStreamTitleChanged() const override { return true; }
    void streamTitleChanged(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                            const RPLStreamTitle& title) override;

    // ---- MediaKeyReceiver ----
    void onMediaKeyEvent(MediaKeyWatcher* watcher, const SystemDefinedEvent& event) override;

    // ---- Fields (read by the views and tests) ----
    bool needNext = false;
    std::shared_ptr<StatusView> statusItem; // none without a status area
    std::shared_ptr<Menu> menu;
    std::shared_ptr<AudioPlayerPort> audioPlayer;
    std::shared_ptr<MenuItem> playMenuItem;
    std::shared_ptr<MenuItem> nextMenuItem;
    std::shared_ptr<MenuItem> hzMenuItem;
    std::shared_ptr<MenuItem> infoMenuItem;
    std::shared_ptr<Menu> hzMenu;
    std::shared_ptr<MediaKeyWatcher> keyTap;

    const QString& serviceBaseURL() const { return options_.serviceBaseURL; }

Q_SIGNALS:
    // The new-song notification (with notifyOnNewSong), whether or not a status item shows it.
    void notificationRequested(const QString& title, const QString& message);

private:
    explicit AppDelegate(AppDelegateOptions options);
    // A menu command that runs `body` while the controller lives (a view may outlive it).
    std::function<void()> command(std::function<void(AppDelegate&)> body);
    void channelListArrived(const std::optional<QJsonValue>& answer);
    void nextSongArrived(const std::optional<QJsonValue>& answer);
    void showSongLine();
    void notifyOfSong();

    // The song `next` handed to the player, as the service named it then (the settings already
    // hold the one after it once it starts).
    struct HandedOverSong {
        QString url, artist, title, picture;
    };

    AppDelegateOptions options_;
    bool launched_ = false;
    HandedOverSong playing_;
    QString streamTitle_; // the last title the playing stream announced
};

} // namespace ondabar
