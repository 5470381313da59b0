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

namespace ondabar {

const QString AppDelegate::kNotifyOnNewSongKey = QStringLiteral("notifyOnNewSong");

namespace {
const QString kPlay = QStringLiteral("Play");
const QString kPause = QStringLiteral("Pause");

QString songLine(const QString& artist, const QString& title) {
    return QStringLiteral("%1 - [%2]").arg(artist, title);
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
    // The media-key watcher's defaults live in the registration domain of the store in use (memory
    // only; registering again is harmless).
    auto defaults = DefConfig::sharedInstance().defaults();
    MediaKeyWatcher::setPreferences(defaults);
    defaults->registerDefaults(
        {{MediaKeyWatcher::kApplicationsKey,
          QJsonArray::fromStringList(MediaKeyWatcher::defaultMediaKeyUserBundleIdentifiers())}});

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
    playMenuItem->setAction(command([](AppDelegate& self) { self.play(); }));

    nextMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Next"), QStringLiteral("n")));
    nextMenuItem->setAction(command([](AppDelegate& self) { self.next(); }));

    hzMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Hz")));
    hzMenu = std::make_shared<Menu>(QStringLiteral("Hz"));
    hzMenuItem->setSubmenu(hzMenu);

    // What listeners reach for beyond the radio, between "Hz" and the song line.
    buildListenerMenus();

    menu->addSeparator();

    // The song line only shows text.
    infoMenuItem = menu->addItem(std::make_shared<MenuItem>());
    infoMenuItem->setEnabled(false);
    const auto artist = DefConfig::sharedInstance().getArtist();
    const auto title = DefConfig::sharedInstance().getTitle();
    if (artist && title) {
        infoMenuItem->setTitle(songLine(*artist, *title));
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

    // The status item shows the menu; without a status area (the terminal menu) there is none.
    if (options_.makeStatusItem) {
        statusItem = options_.makeStatusItem(menu);
        if (statusItem && !statusItem->show()) {
            logf("The desktop shows no status area (tray)");
        }
        if (statusItem) {
            statusItem->setScrollHandler([weak = weak_from_this()](int delta) {
                if (auto self = weak.lock()) {
                    self->scrollVolume(delta);
                }
            });
            promptPresenter_ = statusItem.get();
        }
    }

    audioPlayer = options_.makePlayer ? options_.makePlayer() : nullptr;
    if (audioPlayer) {
        audioPlayer->setDelegate(this);
    }
    volume_->attach(audioPlayer);
    recording_->attach(audioPlayer);

    getHz();

    keyTap = std::make_shared<MediaKeyWatcher>(weak_from_this(),
                                               options_.bus.value_or(QDBusConnection::sessionBus()));
    keyTap->setVolume(volume_->volume());
    if (MediaKeyWatcher::usesGlobalMediaKeyTap()) {
        keyTap->startWatchingMediaKeys();
    } else {
        logf("Media key monitoring disabled");
    }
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
    } else if (state == RPLAudioPlayerState::Paused) {
        audioPlayer->resume();
        playMenuItem->setTitle(kPause);
    } else {
        next();
    }
}

void AppDelegate::next() {
    auto& config = DefConfig::sharedInstance();
    const auto url = config.getUrl();
    if (!url || url->isEmpty()) {
        // Nothing was fetched yet (the service has not answered in any run).
        logf("Next: no song has been fetched yet; nothing to play");
        return;
    }
    if (!service::isPlayableSongUrl(*url)) {
        // A song saved by an older version, which took any URL the service named: refused as a new
        // answer would be, without repeating the outside text. The next answer replaces it.
        logf("Next: the saved song is not an http or https URL; nothing to play");
        return;
    }
    if (audioPlayer) {
        audioPlayer->play(url->toStdString());
    }
    playMenuItem->setTitle(kPause);
    playing_ =
        HandedOverSong{*url, config.getArtist().value_or(QString()), config.getTitle().value_or(QString()),
                       config.getPicture().value_or(QString()), std::nullopt};
    streamTitle_.clear();
    recording_->setItemTitle(playing_.url, playing_.artist + QStringLiteral(" - ") + playing_.title);
    showSongLine();
    updateMyStationsMenu();
}

void AppDelegate::showSongLine() {
    infoMenuItem->setTitle(songLine(playing_.artist, playing_.title));
    if (keyTap) {
        keyTap->setMetadata(playing_.artist, playing_.title, playing_.picture);
    }
}

void AppDelegate::notifyOfSong() {
    if (!DefConfig::sharedInstance().defaults()->boolForKey(kNotifyOnNewSongKey)) {
        return;
    }
    Q_EMIT notificationRequested(QStringLiteral("Ondabar"), infoMenuItem->title());
    if (statusItem) {
        statusItem->showMessage(QStringLiteral("Ondabar"), infoMenuItem->title());
    }
}

// ---- Player events ----

void AppDelegate::didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) {
    logf("didStartPlayingQueueItemId");
    getNext();
    notifyOfSong();
}

void AppDelegate::didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) {
    logf("didFinishBufferingSourceWithQueueItemId");
}

void AppDelegate::stateChanged(RPLAudioPlayer*, RPLAudioPlayerState state,
                               RPLAudioPlayerState previousState) {
    logf("stateChanged:%d to %d", static_cast<int32_t>(previousState), static_cast<int32_t>(state));
    if (keyTap) {
        switch (state) {
        case RPLAudioPlayerState::Playing:
        case RPLAudioPlayerState::Buffering:
            keyTap->setPlaybackStatus(QStringLiteral("Playing"));
            break;
        case RPLAudioPlayerState::Paused:
            keyTap->setPlaybackStatus(QStringLiteral("Paused"));
            break;
        default:
            keyTap->setPlaybackStatus(QStringLiteral("Stopped"));
            break;
        }
    }
    if (previousState != RPLAudioPlayerState::Playing) {
        return;
    }
    // The player falls from Playing to Buffering when its output runs dry: on a stall, and when
    // the song has played to its end. In the second case, with nothing queued, the player stops
    // with EndOfQueue right after, often before this event is handled, so the event reads Stopped;
    // that is the end of the song too, and the radio moves on in both cases.
    const bool playedOut = state == RPLAudioPlayerState::Stopped && audioPlayer &&
                           audioPlayer->stopReason() == RPLAudioPlayerStopReason::EndOfQueue;
    if (state == RPLAudioPlayerState::Buffering || playedOut) {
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
}

void AppDelegate::streamTitleChanged(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                     const std::string& title) {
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
        showSongLine();
        return;
    }
    QString artist = playing_.artist;
    QString songTitle = text;
    QString line = text;
    const qsizetype dash = text.indexOf(QStringLiteral(" - "));
    if (dash > 0 && dash + 3 < text.size()) {
        artist = text.left(dash);
        songTitle = text.mid(dash + 3);
        line = songLine(artist, songTitle);
    }
    infoMenuItem->setTitle(line);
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
        play();
    } else if (keyCode == SystemDefinedEvent::kKeyFast) {
        next();
    }
}

} // namespace ondabar
