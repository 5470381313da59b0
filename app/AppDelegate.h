#pragma once

#include "app/AudioPlayerPort.h"
#include "app/ClientStatus.h"
#include "app/MenuModel.h"
#include "app/Prompt.h"
#include "app/StationDirectory.h"
#include "app/StatusView.h"
#include "app/platform/HttpJsonClient.h"
#include "app/platform/MediaKeyWatcher.h"
#include "engine/RPLAudioPlayer.h"
#include "station/StationList.h"

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // Makes the view that shows the status menu and the status: the item in the desktop's status
    // area (the tray module's) or the terminal menu; none in tests.
    std::function<std::unique_ptr<StatusView>(std::shared_ptr<Menu> menu)> makeStatusItem;
    // The user's stations file, which "My stations" edits; empty: no "My stations".
    std::filesystem::path stationsFile;
    // Hands the radio service the user's stations after an edit (the built-in service; empty for
    // another one, which lists only its own channels).
    std::function<void(std::vector<station::LiveStation>)> serveStations;
    // The monotonic clock of the sleep timer; empty: the system's.
    std::function<std::chrono::milliseconds()> clock;
    // How long a song may give no audio before the status says so (the player keeps trying), and
    // how long a song the player gave up on is shown before the next one is asked for.
    int noAudioSeconds = 15;
    int skipDelayMs = 2000;
};

class MyStations;
class RecordingControl;
class SleepTimer;
class VolumeControl;

// The app's controller: builds the status menu (a menu model, which the tray's status item and
// the terminal menu both show) and the status view at launch, keeps the one audio player and
// the media-key watcher, talks to the radio service, and turns menu commands, player events and
// media keys into playback. It keeps one status (ClientStatus) that every view shows: the song
// line while a connection is in progress or something fails, the status view's image and text,
// and the MPRIS playback status. One per process; everything runs on the main thread.
//
// The play loop as the user sees it:
// - The song line shows the song that Play starts: the saved one on a later run (which is then
//   played first, so the launch asks the service for nothing more), "Press Play" on a first run.
//   Play with no song to play asks the service again and starts what it names.
// - A song that gives no audio for a while (AppDelegateOptions::noAudioSeconds) says so and the
//   player keeps trying.
// - A song the player gives up on (an error it reports) is shown with its reason and passed over
//   for the next song after a moment (skipDelayMs), at most kMostSkipsInARow times in a row; a
//   Next or Play of the user does the same at once.
class AppDelegate : public QObject,
                    public RPLAudioPlayerDelegate,
                    public MediaKeyReceiver,
                    public std::enable_shared_from_this<AppDelegate> {
    Q_OBJECT
public:
    // The preference that turns the new-song notification on (on unless set off).
    static const QString kNotifyOnNewSongKey;
    static constexpr int kMostSkipsInARow = 3;

    static std::shared_ptr<AppDelegate> create(AppDelegateOptions options);
    ~AppDelegate() override;

    // Runs the launch sequence, once.
    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}

    // ---- Menu commands ----
    void play();
    void next();
    void checkChannel(MenuItem* sender);
    void toggleNotifications();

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

    // The player gave up on an item, or retries its connection: the status says so.
    bool respondsToDidFailQueueItemId() const override { return true; }
    void didFailQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                            const RPLQueueItemFailure& failure) override;
    bool respondsToConnectionStatusChanged() const override { return true; }
    void connectionStatusChanged(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                 const RPLConnectionStatus& status) override;

    // ---- MediaKeyReceiver ----
    void onMediaKeyEvent(MediaKeyWatcher* watcher, const SystemDefinedEvent& event) override;
    void volumeRequested(MediaKeyWatcher* watcher, double volume) override;

    // ---- What listeners reach for beyond the radio (ListenerFeatures.cpp) ----
    // The volume: a step of the menu, + and -, the mouse wheel over the tray icon.
    void setVolumePercent(int percent);
    void stepVolume(int direction);
    void scrollVolume(int delta);
    // "Add station...": asks for a URL and a name, adds the station and plays it.
    void askForStation();
    // Adds a station to "My stations", lists it in "Hz" and plays it; false with the reason.
    bool addStation(const QString& url, const QString& name, QString* error);
    // "Remove <station>": the playing station leaves "My stations" (it plays on).
    void removePlayingStation();
    // "Add to my stations": the directory station that plays joins "My stations".
    void addPlayingStationToMyStations();
    // "Find a station...": asks what to look for, then searches the station directory.
    void askForSearch();
    void search(const directory::Query& query);
    void playDirectoryStation(const directory::Station& station);
    // "Record" switches recording on and off.
    void toggleRecording();
    // "Sleep": minutes from now (0: off).
    void setSleepMinutes(int minutes);

    VolumeControl& volumeControl() { return *volume_; }
    SleepTimer& sleepTimer() { return *sleep_; }
    RecordingControl& recording() { return *recording_; }
    MyStations* myStations() { return myStations_.get(); }
    const QList<directory::Station>& foundStations() const { return found_; }

    // ---- What the player says of its item ----
    // The item `queueItemId` failed: `reason` in words; `isFinal` when the player gave up on it.
    void itemFailed(const RPLQueueItemId& queueItemId, const QString& reason, bool isFinal);
    // The playing item's connection is being retried after `reason`.
    void connectionRetrying(const RPLQueueItemId& queueItemId, const QString& reason);

    // ---- Status ----
    const ClientStatus& status() const { return status_; }
    // What the song line shows of the song (without a status in its place); empty before any.
    const QString& songLine() const { return songLine_; }

    // ---- Fields (read by the views and tests) ----
    bool needNext = false;
    std::shared_ptr<StatusView> statusItem; // none without a status area
    std::shared_ptr<Menu> menu;
    std::shared_ptr<AudioPlayerPort> audioPlayer;
    std::shared_ptr<MenuItem> playMenuItem;
    std::shared_ptr<MenuItem> nextMenuItem;
    std::shared_ptr<MenuItem> hzMenuItem;
    std::shared_ptr<MenuItem> infoMenuItem;
    std::shared_ptr<MenuItem> notifyMenuItem; // "Notify on new song"
    std::shared_ptr<Menu> hzMenu;
    std::shared_ptr<MediaKeyWatcher> keyTap;
    // The entries after "Hz".
    std::shared_ptr<MenuItem> volumeMenuItem;
    std::shared_ptr<Menu> volumeMenu;
    std::shared_ptr<MenuItem> myStationsMenuItem;
    std::shared_ptr<Menu> myStationsMenu;
    std::shared_ptr<MenuItem> findMenuItem;
    std::shared_ptr<MenuItem> foundMenuItem; // the last search's stations (a submenu), once there are any
    std::shared_ptr<Menu> foundMenu;
    std::shared_ptr<MenuItem> recordMenuItem;
    std::shared_ptr<MenuItem> sleepMenuItem;
    std::shared_ptr<Menu> sleepMenu;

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
    void serviceFailed(const HttpJsonClient::Error& error);
    // Asks the service for its channel list: the answer goes to `arrived`, a failure to `failed`.
    void requestChannelList(void (AppDelegate::*arrived)(const std::optional<QJsonValue>&),
                            void (AppDelegate::*failed)(const HttpJsonClient::Error&));
    // Asks the service for a song to play now: the channel list first when none is saved.
    void requestSongToPlay();
    // `next`: plays the saved song, or asks the service for one when there is none, or when
    // `unlessItFailed` and it is the song the player gave up on.
    void playSavedSong(bool unlessItFailed);
    void handOver(const QString& url);
    void showSongLine();
    void notifyOfSong();
    // ListenerFeatures.cpp
    void buildListenerMenus();
    void updateVolumeMenu();
    void updateMyStationsMenu();
    void updateSleepMenu();
    void scheduleSleepTick(std::optional<std::chrono::milliseconds> in);
    void sleepTimeIsUp();
    void notice(const QString& message);
    void stationsChanged();
    void reloadChannelMenu();
    void channelListReloaded(const std::optional<QJsonValue>& answer);
    void channelReloadFailed(const HttpJsonClient::Error& error);
    // After a fall to Buffering: the playing station again when one plays outside the service's
    // channels (a directory station), else the next song.
    void playOn();
    void setStatus(ClientStatus status);
    // Shows the status and the song line in every view.
    void showStatus();
    // The name the status gives the song handed over: its channel's, else its artist.
    QString playingName() const;
    void noAudioForLong();
    void skipFailedSong();

    // The song `next` handed to the player, as the service named it then (the settings already
    // hold the one after it once it starts).
    struct HandedOverSong {
        QString url, artist, title, picture;
        // A station of the directory, played outside the service's channels.
        std::optional<directory::Station> directoryStation;
    };
    // Hands `song` to the player and shows it; `channel` names it in the status.
    void handOver(HandedOverSong song, const QString& channel);
    // What a recording names the files of the playing song or station when it announces no titles.
    void recordItemTitle();

    AppDelegateOptions options_;
    bool launched_ = false;
    HandedOverSong playing_;

    std::unique_ptr<VolumeControl> volume_;
    std::unique_ptr<SleepTimer> sleep_;
    QTimer sleepTick_;
    std::unique_ptr<RecordingControl> recording_;
    std::unique_ptr<MyStations> myStations_;
    QList<directory::Station> found_;
    // A channel to choose once the channel list has been fetched again: its name, and whether to
    // play it (a station just added) or only to mark it (the station that plays already).
    struct ChannelToChoose {
        QString name;
        bool play = false;
    };
    std::optional<ChannelToChoose> channelToChoose_;
    QString streamTitle_;    // the last title the playing stream announced
    QString playingChannel_; // the channel chosen when the song was handed over
    ClientStatus status_;
    QString songLine_;
    // The song line shows the saved song, which Play starts (nothing was handed over yet).
    bool showsSavedSong_ = false;
    // The reason the player last gave while it retries the playing song's connection.
    QString retryReason_;
    // The song the player gave up on; Next asks the service for another one instead.
    QString failedUrl_;
    int skipsInARow_ = 0;
    QTimer noAudioTimer_;
    QTimer skipTimer_;
};

} // namespace ondabar
