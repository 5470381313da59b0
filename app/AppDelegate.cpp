#include "app/AppDelegate.h"

#include "app/DefConfig.h"
#include "app/MyStations.h"
#include "app/RadioService.h"
#include "app/RecordingControl.h"
#include "app/SleepTimer.h"
#include "app/VolumeControl.h"
#include "app/platform/QtText.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

namespace ondabar {

const QString AppDelegate::kNotifyOnNewSongKey = QStringLiteral("notifyOnNewSong");

namespace {
const QString kPlay = QStringLiteral("Play");
const QString kPause = QStringLiteral("Pause");
const QString kPressPlay = QStringLiteral("Press Play");
const QString kTheRadioService = QStringLiteral("the radio service");

QString songLineOf(const QString& artist, const QString& title) {
    return QStringLiteral("%1 - [%2]").arg(artist, title);
}

// What an error the player reports means, in words.
QString reasonOf(RPLAudioPlayerErrorCode code) {
    switch (code) {
    case RPLAudioPlayerErrorCode::StreamParseFailed:
        return QStringLiteral("no audio in this stream");
    case RPLAudioPlayerErrorCode::AudioSystemError:
        return QStringLiteral("the sound output failed");
    case RPLAudioPlayerErrorCode::CodecError:
        return QStringLiteral("the audio cannot be decoded");
    case RPLAudioPlayerErrorCode::DataSourceError:
        return QStringLiteral("the stream cannot be read");
    }
    return QStringLiteral("error %1").arg(static_cast<int32_t>(code));
}
} // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(AppDelegateOptions options) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

AppDelegate::AppDelegate(AppDelegateOptions options)
    : options_(std::move(options)) {
    while (options_.serviceBaseURL.endsWith(QLatin1Char('/'))) {
        options_.serviceBaseURL.chop(1);
    }
    if (!options_.clock) {
        options_.clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
    // The media-key watcher's defaults and the notification's live in the registration domain of
    // the store in use (memory only; registering again is harmless).
    auto defaults = DefConfig::sharedInstance().defaults();
    MediaKeyWatcher::setPreferences(defaults);
    defaults->registerDefaults(
        {{MediaKeyWatcher::kApplicationsKey,
          QJsonArray::fromStringList(MediaKeyWatcher::defaultMediaKeyUserBundleIdentifiers())},
         {kNotifyOnNewSongKey, true}});
    noAudioTimer_.setSingleShot(true);
    noAudioTimer_.setInterval(options_.noAudioSeconds * 1000);
    connect(&noAudioTimer_, &QTimer::timeout, this, [this] { noAudioForLong(); });
    skipTimer_.setSingleShot(true);
    skipTimer_.setInterval(options_.skipDelayMs);
    connect(&skipTimer_, &QTimer::timeout, this, [this] { skipFailedSong(); });

    volume_ = std::make_unique<VolumeControl>(defaults);
    recording_ = std::make_unique<RecordingControl>(defaults);
    sleep_ = std::make_unique<SleepTimer>(
        options_.clock,
        SleepTimer::Actions{[this](float gain) { volume_->setFadeGain(gain); }, [this] { sleepTimeIsUp(); }});
    sleepTick_.setSingleShot(true);
    connect(&sleepTick_, &QTimer::timeout, this, [this] {
        scheduleSleepTick(sleep_->tick());
        updateSleepMenu();
    });
    if (!options_.stationsFile.empty()) {
        myStations_ = std::make_unique<MyStations>(options_.stationsFile, options_.serveStations);
        connect(myStations_.get(), &MyStations::changed, this, [this] { stationsChanged(); });
    }
}

AppDelegate::~AppDelegate() {
    // The recording's last file is closed (as partial) and named before the player goes.
    recording_.reset();
    if (audioPlayer) {
        audioPlayer->setDelegate(nullptr);
    }
    keyTap.reset();
    statusItem.reset();
}

// Captures a weak reference because the controller owns the menu and the menu's items own these
// actions; a shared one would close a cycle that is never freed. The lock keeps the controller
// alive until `body` returns.
std::function<void()> AppDelegate::command(std::function<void(AppDelegate&)> body) {
    return [weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) {
            body(*self);
        }
    };
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) {
        return;
    }
    launched_ = true;
    needNext = false;

    menu = std::make_shared<Menu>();

    playMenuItem = menu->addItem(std::make_shared<MenuItem>(kPlay, QStringLiteral("p")));
    // A command of the user starts the count of songs passed over in a row anew.
    playMenuItem->setAction(command([](AppDelegate& self) {
        self.skipsInARow_ = 0;
        self.play();
    }));

    nextMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Next"), QStringLiteral("n")));
    nextMenuItem->setAction(command([](AppDelegate& self) {
        self.skipsInARow_ = 0;
        self.next();
    }));

    hzMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Hz")));
    hzMenuItem->setAccessKey(QStringLiteral("h"));
    hzMenu = std::make_shared<Menu>(QStringLiteral("Hz"));
    hzMenuItem->setSubmenu(hzMenu);

    // What listeners reach for beyond the radio, between "Hz" and the song line.
    buildListenerMenus();

    // The client's own entries come after "Hz", so the menu above reads as it always did.
    notifyMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Notify on new song")));
    notifyMenuItem->setAccessKey(QStringLiteral("o"));
    notifyMenuItem->setCheckable(true);
    notifyMenuItem->setChecked(DefConfig::sharedInstance().defaults()->boolForKey(kNotifyOnNewSongKey));
    notifyMenuItem->setAction(command([](AppDelegate& self) { self.toggleNotifications(); }));

    menu->addSeparator();

    // The song line only shows text: the saved song, which Play starts, when one was saved.
    infoMenuItem = menu->addItem(std::make_shared<MenuItem>());
    infoMenuItem->setEnabled(false);
    auto& config = DefConfig::sharedInstance();
    const auto artist = config.getArtist();
    const auto title = config.getTitle();
    const auto url = config.getUrl();
    if (artist && title && url && service::isPlayableSongUrl(*url)) {
        songLine_ = songLineOf(*artist, *title);
        showsSavedSong_ = true;
    }

    menu->addSeparator();

    auto quit = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Quit"), QStringLiteral("q")));
    quit->setAction(command([](AppDelegate& self) {
        if (self.options_.terminate) {
            self.options_.terminate();
        } else {
            QCoreApplication::quit();
        }
    }));

    // The status view shows the menu; without one (tests) there is none.
    if (options_.makeStatusItem) {
        statusItem = options_.makeStatusItem(menu);
        showStatus();
        if (statusItem && !statusItem->show()) {
            logf("The desktop shows no status area (tray)");
        }
        if (statusItem) {
            statusItem->setScrollHandler([weak = weak_from_this()](int delta) {
                if (auto self = weak.lock()) {
                    self->scrollVolume(delta);
                }
            });
        }
    }

    audioPlayer = options_.makePlayer ? options_.makePlayer() : nullptr;
    if (audioPlayer) {
        audioPlayer->setDelegate(this);
    }
    volume_->attach(audioPlayer);
    recording_->attach(audioPlayer);

    keyTap = std::make_shared<MediaKeyWatcher>(weak_from_this(),
                                               options_.bus.value_or(QDBusConnection::sessionBus()));
    keyTap->setVolume(volume_->volume());
    getHz();
    showStatus();

    if (MediaKeyWatcher::usesGlobalMediaKeyTap()) {
        keyTap->startWatchingMediaKeys();
        keyTap->setPlaybackStatus(status_.playbackStatus());
    } else {
        logf("Media key monitoring disabled");
    }
}

// ---- Status ----

QString AppDelegate::playingName() const {
    return playingChannel_.isEmpty() ? playing_.artist : playingChannel_;
}

void AppDelegate::setStatus(ClientStatus status) {
    if (status == status_) {
        return;
    }
    status_ = std::move(status);
    showStatus();
}

void AppDelegate::showStatus() {
    if (!infoMenuItem) {
        return;
    }
    const QString song = songLine_.isEmpty() ? kPressPlay : songLine_;
    infoMenuItem->setTitle(status_.takesSongLinePlace() ? status_.text(songLine_) : song);
    if (statusItem) {
        statusItem->setStatus(status_.icon(), status_.text(songLine_));
    }
    if (keyTap) {
        keyTap->setPlaybackStatus(status_.playbackStatus());
    }
}

void AppDelegate::noAudioForLong() {
    const bool waiting = status_.kind == ClientStatus::Kind::Connecting ||
                         status_.kind == ClientStatus::Kind::Buffering ||
                         (status_.kind == ClientStatus::Kind::Failed && status_.retrying);
    if (!waiting || playing_.url.isEmpty()) {
        return;
    }
    const QString noAudio = QStringLiteral("no audio for %1 s").arg(options_.noAudioSeconds);
    logf("No audio for %d s; the player keeps trying", options_.noAudioSeconds);
    setStatus(ClientStatus::failed(
        playingName(), retryReason_.isEmpty() ? noAudio : retryReason_ + QStringLiteral(", ") + noAudio,
        true));
}

void AppDelegate::itemFailed(const RPLQueueItemId& queueItemId, const QString& reason, bool isFinal) {
    if (playing_.url.isEmpty() || !(queueItemId == RPLQueueItemId(playing_.url.toStdString()))) {
        return; // an item that no longer plays
    }
    if (!isFinal) {
        connectionRetrying(queueItemId, reason);
        return;
    }
    noAudioTimer_.stop();
    failedUrl_ = playing_.url;
    const bool skips = skipsInARow_ < kMostSkipsInARow;
    logf("The song cannot be played (%@)%@", text(reason),
         skips ? std::string("; passing it over") : std::string());
    setStatus(ClientStatus::failed(playingName(), reason, false, skips));
    if (skips) {
        skipTimer_.start();
    }
}

void AppDelegate::connectionRetrying(const RPLQueueItemId& queueItemId, const QString& reason) {
    if (playing_.url.isEmpty() || !(queueItemId == RPLQueueItemId(playing_.url.toStdString()))) {
        return;
    }
    retryReason_ = reason;
    if (status_.kind == ClientStatus::Kind::Failed && !status_.retrying) {
        return; // the song was given up already
    }
    setStatus(ClientStatus::failed(playingName(), reason, true));
}

void AppDelegate::skipFailedSong() {
    ++skipsInARow_;
    logf("Skipping the song that cannot be played (%d in a row)", skipsInARow_);
    needNext = true;
    getNext();
}

// ---- Commands ----

void AppDelegate::play() {
    if (!audioPlayer) {
        return;
    }
    const RPLAudioPlayerState state = audioPlayer->state();
    if (state == RPLAudioPlayerState::Playing) {
        audioPlayer->pause();
        playMenuItem->setTitle(kPlay);
        setStatus(ClientStatus::of(ClientStatus::Kind::Paused));
    } else if (state == RPLAudioPlayerState::Paused) {
        audioPlayer->resume();
        playMenuItem->setTitle(kPause);
        setStatus(ClientStatus::of(ClientStatus::Kind::Playing));
    } else {
        next();
    }
}

void AppDelegate::next() {
    playSavedSong(true);
}

void AppDelegate::playSavedSong(bool unlessItFailed) {
    skipTimer_.stop(); // a song waiting to be passed over goes now
    auto& config = DefConfig::sharedInstance();
    const auto url = config.getUrl();
    if (!url || url->isEmpty()) {
        // Nothing was fetched yet (the service has not answered in any run): ask the service for a
        // song and play it when it comes.
        logf("Next: no song to play yet; asking the radio service");
        requestSongToPlay();
        return;
    }
    if (!service::isPlayableSongUrl(*url)) {
        // A song saved by an older version, which took any URL the service named: refused as a new
        // answer would be, without repeating the outside text.
        logf("Next: the saved song is not an http or https URL; asking the radio service for another");
        requestSongToPlay();
        return;
    }
    if (unlessItFailed && !failedUrl_.isEmpty() && *url == failedUrl_) {
        // The saved song is the one the player gave up on: ask for another one.
        logf("Next: the saved song cannot be played; asking the radio service for another");
        requestSongToPlay();
        return;
    }
    handOver(*url);
}

void AppDelegate::requestSongToPlay() {
    needNext = true;
    setStatus(ClientStatus::connecting(kTheRadioService));
    if (!DefConfig::sharedInstance().getChannels()) {
        getHz();
    } else {
        getNext();
    }
}

void AppDelegate::handOver(const QString& url) {
    auto& config = DefConfig::sharedInstance();
    QString picture = config.getPicture().value_or(QString());
    if (!picture.isEmpty() && !service::isPlayableSongUrl(picture)) {
        // Saved by an older version, which took any picture URL the service named.
        logf("Next: the saved picture is not an http or https URL; not shown");
        picture.clear();
    }
    QString channel;
    for (const auto& item : hzMenu->items()) {
        if (item->isChecked()) {
            channel = item->title();
            break;
        }
    }
    handOver(HandedOverSong{url, config.getArtist().value_or(QString()),
                            config.getTitle().value_or(QString()), picture, std::nullopt},
             channel);
}

void AppDelegate::handOver(HandedOverSong song, const QString& channel) {
    if (audioPlayer) {
        audioPlayer->play(song.url.toStdString());
    }
    playMenuItem->setTitle(kPause);
    playing_ = std::move(song);
    playingChannel_ = channel;
    streamTitle_.clear();
    retryReason_.clear();
    showsSavedSong_ = false;
    songLine_ = songLineOf(playing_.artist, playing_.title);
    status_ = ClientStatus::connecting(playingName());
    noAudioTimer_.start();
    recordItemTitle();
    showSongLine();
    updateMyStationsMenu();
}

void AppDelegate::recordItemTitle() {
    recording_->setItemTitle(playing_.url, playing_.directoryStation
                                               ? playing_.artist
                                               : playing_.artist + QStringLiteral(" - ") + playing_.title);
}

void AppDelegate::toggleNotifications() {
    const bool on = !notifyMenuItem->isChecked();
    DefConfig::sharedInstance().defaults()->setObject(kNotifyOnNewSongKey, QJsonValue(on));
    notifyMenuItem->setChecked(on);
}

void AppDelegate::showSongLine() {
    showStatus();
    if (keyTap) {
        keyTap->setMetadata(playing_.artist, playing_.title, playing_.picture);
    }
}

void AppDelegate::notifyOfSong() {
    if (!DefConfig::sharedInstance().defaults()->boolForKey(kNotifyOnNewSongKey)) {
        return;
    }
    Q_EMIT notificationRequested(QStringLiteral("Ondabar"), songLine_);
    if (statusItem) {
        statusItem->showMessage(QStringLiteral("Ondabar"), songLine_);
    }
}

// ---- Player events ----

void AppDelegate::didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) {
    logf("didStartPlayingQueueItemId");
    // The saved song is now in use, so the one after it is requested early, ready for next(). The
    // notification is unaffected: its text comes from the song line that next() has already set.
    getNext();
    notifyOfSong();
}

void AppDelegate::didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) {
    logf("didFinishBufferingSourceWithQueueItemId");
}

void AppDelegate::stateChanged(RPLAudioPlayer*, RPLAudioPlayerState state,
                               RPLAudioPlayerState previousState) {
    logf("stateChanged:%d to %d", static_cast<int32_t>(previousState), static_cast<int32_t>(state));
    switch (state) {
    case RPLAudioPlayerState::Playing:
        noAudioTimer_.stop();
        failedUrl_.clear();
        retryReason_.clear();
        skipsInARow_ = 0;
        setStatus(ClientStatus::of(ClientStatus::Kind::Playing));
        break;
    case RPLAudioPlayerState::Paused:
        setStatus(ClientStatus::of(ClientStatus::Kind::Paused));
        break;
    case RPLAudioPlayerState::Buffering:
        // A song on its way keeps its connecting (or retrying) status; one that played waits
        // for data again.
        if (status_.kind == ClientStatus::Kind::Playing) {
            setStatus(ClientStatus::of(ClientStatus::Kind::Buffering));
            noAudioTimer_.start();
        }
        break;
    case RPLAudioPlayerState::Ready:
    case RPLAudioPlayerState::Stopped:
    case RPLAudioPlayerState::Disposed:
        if (status_.kind != ClientStatus::Kind::Failed) {
            noAudioTimer_.stop();
            setStatus(ClientStatus::idle());
        }
        break;
    case RPLAudioPlayerState::Error: // unexpectedError says why
    case RPLAudioPlayerState::Running:
        break;
    }
    if (previousState != RPLAudioPlayerState::Playing) {
        return;
    }
    // The player falls from Playing to Buffering when its output runs dry: on a stall, and when
    // the song has played to its end. The event tells the change as it was made; what counts is
    // where the player is when it is handled: still Buffering (a stall it has not recovered from,
    // or a song with more to come) or, once the song has played out with nothing queued,
    // Stopped at the end of the queue, which is the end of the song too. The radio moves on in
    // both cases, and not for a stall the player has already left again for Playing.
    const RPLAudioPlayerState now = audioPlayer ? audioPlayer->state() : state;
    const bool playedOut = now == RPLAudioPlayerState::Stopped && audioPlayer &&
                           audioPlayer->stopReason() == RPLAudioPlayerStopReason::EndOfQueue;
    if (now == RPLAudioPlayerState::Buffering || playedOut) {
        playOn();
    }
}

void AppDelegate::didFinishPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&,
                                              RPLAudioPlayerStopReason stopReason, double progress,
                                              double duration) {
    logf("didFinishPlayingQueueItemId stopReason:%d progress:%f duration:%f",
         static_cast<int32_t>(stopReason), progress, duration);
}

void AppDelegate::unexpectedError(RPLAudioPlayer*, RPLAudioPlayerErrorCode errorCode) {
    logf("unexpectedError:%d", static_cast<int32_t>(errorCode));
    // The player names the item and the cause just before (didFailQueueItemId); the code alone
    // speaks only for an error it names no item for.
    const bool toldAlready = !failedUrl_.isEmpty() && failedUrl_ == playing_.url;
    if (!playing_.url.isEmpty() && !toldAlready) {
        itemFailed(RPLQueueItemId(playing_.url.toStdString()), reasonOf(errorCode), true);
    }
}

void AppDelegate::didFailQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                     const RPLQueueItemFailure& failure) {
    logf("didFailQueueItemId %@: %@%@", queueItemId.description(), failure.reason,
         std::string(failure.isFinal ? " (final)" : ""));
    itemFailed(queueItemId, QString::fromStdString(failure.reason), true);
}

void AppDelegate::connectionStatusChanged(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                          const RPLConnectionStatus& connection) {
    switch (connection.state) {
    case RPLConnectionState::Connecting:
        break; // the status says so since the hand-over
    case RPLConnectionState::Retrying:
        connectionRetrying(queueItemId, QString::fromStdString(connection.reason));
        break;
    case RPLConnectionState::WaitingForNetwork:
        connectionRetrying(queueItemId, QStringLiteral("no network"));
        break;
    case RPLConnectionState::Receiving:
        if (playing_.url.isEmpty() || !(queueItemId == RPLQueueItemId(playing_.url.toStdString()))) {
            break;
        }
        retryReason_.clear();
        if (status_.kind == ClientStatus::Kind::Failed && status_.retrying) {
            const bool playing = audioPlayer && audioPlayer->state() == RPLAudioPlayerState::Playing;
            setStatus(playing ? ClientStatus::of(ClientStatus::Kind::Playing)
                              : ClientStatus::connecting(playingName()));
        }
        break;
    }
}

void AppDelegate::streamTitleChanged(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                     const RPLStreamTitle& streamTitle) {
    const std::string& title = streamTitle.title;
    // A title of an item that no longer plays (posted before the next song was handed over).
    if (!infoMenuItem || playing_.url.isEmpty() ||
        !(queueItemId == RPLQueueItemId(playing_.url.toStdString()))) {
        return;
    }
    const QString text = QString::fromStdString(title).simplified();
    if (text == streamTitle_) {
        return;
    }
    streamTitle_ = text;
    logf("Stream title: %@", text.isEmpty() ? std::string("(none)") : title);
    if (text.isEmpty()) {
        songLine_ = songLineOf(playing_.artist, playing_.title);
        showSongLine();
        return;
    }
    QString artist = playing_.artist;
    QString songTitle = text;
    songLine_ = text;
    const qsizetype dash = text.indexOf(QStringLiteral(" - "));
    if (dash > 0 && dash + 3 < text.size()) {
        artist = text.left(dash);
        songTitle = text.mid(dash + 3);
        songLine_ = songLineOf(artist, songTitle);
    }
    showStatus();
    if (keyTap) {
        keyTap->setMetadata(artist, songTitle, playing_.picture);
    }
    notifyOfSong();
}

// ---- Media keys ----

void AppDelegate::onMediaKeyEvent(MediaKeyWatcher*, const SystemDefinedEvent& event) {
    const auto word = static_cast<uint32_t>(event.data1 & 0xFFFFFFFF);
    const uint32_t keyState = (word >> 8) & 0xFF;
    if (keyState != SystemDefinedEvent::kKeyDown) {
        return;
    }
    const uint32_t keyCode = (word >> 16) & 0xFFFF;
    if (keyCode == SystemDefinedEvent::kKeyPlay) {
        skipsInARow_ = 0;
        play();
    } else if (keyCode == SystemDefinedEvent::kKeyFast) {
        skipsInARow_ = 0;
        next();
    }
}

} // namespace ondabar
