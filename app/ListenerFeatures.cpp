// The entries after "Hz" and what they drive: the volume, the user's own stations, the station
// directory, recording and the sleep timer. The work is done by the components (VolumeControl,
// MyStations, directory::search, RecordingControl, SleepTimer); here they meet the menu, the
// prompts and the player.

#include "app/AppDelegate.h"
#include "app/DefConfig.h"
#include "app/MyStations.h"
#include "app/RadioService.h"
#include "app/RecordingControl.h"
#include "app/SleepTimer.h"
#include "app/VolumeControl.h"
#include "app/platform/HttpJsonClient.h"
#include "app/platform/QtText.h"
#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonObject>

namespace ondabar {

namespace {

const QString kChannelsPath = QStringLiteral("/j/app/radio/channels");

QString percentText(int percent) {
    return percent == 0 ? QStringLiteral("Mute") : QStringLiteral("%1 %").arg(percent);
}

QString remainingText(std::chrono::milliseconds left) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(999));
    if (seconds.count() < 60)
        return QStringLiteral("%1 s").arg(seconds.count());
    return QStringLiteral("%1 min").arg((seconds.count() + 59) / 60);
}

} // namespace

void AppDelegate::buildListenerMenus() {
    menu->addSeparator();

    volumeMenuItem = menu->addItem(std::make_shared<MenuItem>());
    volumeMenuItem->setAccessKey(QStringLiteral("v"));
    volumeMenu = std::make_shared<Menu>(QStringLiteral("Volume"));
    volumeMenuItem->setSubmenu(volumeMenu);
    auto louder = volumeMenu->addItem(std::make_shared<MenuItem>(QStringLiteral("Louder")));
    louder->setAccessKey(QStringLiteral("+"));
    louder->setAction(command([](AppDelegate& self) { self.stepVolume(+1); }));
    auto quieter = volumeMenu->addItem(std::make_shared<MenuItem>(QStringLiteral("Quieter")));
    quieter->setAccessKey(QStringLiteral("-"));
    quieter->setAction(command([](AppDelegate& self) { self.stepVolume(-1); }));
    volumeMenu->addSeparator();
    for (int percent = 0; percent <= 100; percent += VolumeControl::kStepPercent) {
        auto step = volumeMenu->addItem(std::make_shared<MenuItem>(percentText(percent)));
        step->setCheckable(true);
        step->setExclusive(true);
        step->setRepresentedObject(percent);
        step->setAction(command([percent](AppDelegate& self) { self.setVolumePercent(percent); }));
    }
    volume_->observe([this](double volume) {
        updateVolumeMenu();
        if (keyTap) {
            keyTap->setVolume(volume);
        }
    });
    updateVolumeMenu();

    myStationsMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("My stations")));
    myStationsMenuItem->setAccessKey(QStringLiteral("m"));
    myStationsMenu = std::make_shared<Menu>(QStringLiteral("My stations"));
    myStationsMenuItem->setSubmenu(myStationsMenu);
    myStationsMenuItem->setEnabled(myStations_ != nullptr);
    updateMyStationsMenu();

    findMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Find a station...")));
    findMenuItem->setAccessKey(QStringLiteral("f"));
    findMenuItem->setAction(command([](AppDelegate& self) { self.askForSearch(); }));

    recordMenuItem = menu->addItem(std::make_shared<MenuItem>(QStringLiteral("Record")));
    recordMenuItem->setAccessKey(QStringLiteral("r"));
    recordMenuItem->setCheckable(true);
    recordMenuItem->setAction(command([](AppDelegate& self) { self.toggleRecording(); }));
    connect(recording_.get(), &RecordingControl::recordingChanged, this,
            [this](bool isRecording) { recordMenuItem->setChecked(isRecording); });
    connect(recording_.get(), &RecordingControl::stopped, this,
            [this](const QString& reason) { notice(QStringLiteral("Recording stopped: ") + reason); });
    connect(recording_.get(), &RecordingControl::fileFinished, this, [](const QString& path, bool partial) {
        logf("Recorded %@%@", text(path), std::string(partial ? " (partial)" : ""));
    });

    sleepMenuItem = menu->addItem(std::make_shared<MenuItem>());
    sleepMenuItem->setAccessKey(QStringLiteral("s"));
    sleepMenu = std::make_shared<Menu>(QStringLiteral("Sleep"));
    sleepMenuItem->setSubmenu(sleepMenu);
    auto off = sleepMenu->addItem(std::make_shared<MenuItem>(QStringLiteral("Off")));
    off->setCheckable(true);
    off->setExclusive(true);
    off->setRepresentedObject(0);
    off->setAction(command([](AppDelegate& self) { self.setSleepMinutes(0); }));
    for (const int minutes : SleepTimer::kChoicesMinutes) {
        auto choice = sleepMenu->addItem(std::make_shared<MenuItem>(QStringLiteral("%1 min").arg(minutes)));
        choice->setCheckable(true);
        choice->setExclusive(true);
        choice->setRepresentedObject(minutes);
        choice->setAction(command([minutes](AppDelegate& self) { self.setSleepMinutes(minutes); }));
    }
    updateSleepMenu();
}

void AppDelegate::notice(const QString& message) {
    logf("%@", text(message));
    if (statusItem) {
        statusItem->showNotice(message);
    }
}

// ---- Volume ----

void AppDelegate::updateVolumeMenu() {
    const int percent = volume_->percent();
    volumeMenuItem->setTitle(QStringLiteral("Volume (%1)").arg(percentText(percent)));
    for (const auto& item : volumeMenu->items()) {
        if (item->isCheckable()) {
            item->setChecked(item->representedObject().toInt() == percent);
        }
    }
}

void AppDelegate::setVolumePercent(int percent) {
    volume_->setVolume(percent / 100.0);
}

void AppDelegate::stepVolume(int direction) {
    volume_->step(direction);
}

void AppDelegate::scrollVolume(int delta) {
    volume_->scroll(delta);
}

void AppDelegate::volumeRequested(MediaKeyWatcher*, double volume) {
    volume_->setVolume(volume);
    // A request the volume did not follow (out of range) still gets the volume it has.
    if (keyTap) {
        keyTap->setVolume(volume_->volume());
    }
}

// ---- My stations ----

void AppDelegate::updateMyStationsMenu() {
    if (!myStationsMenu) {
        return;
    }
    myStationsMenu->removeAllItems();
    myStationsMenu->addItem(std::make_shared<MenuItem>(QStringLiteral("Add station...")))
        ->setAction(command([](AppDelegate& self) { self.askForStation(); }));
    if (!myStations_ || playing_.url.isEmpty()) {
        return;
    }
    if (const station::LiveStation* mine = myStations_->find(playing_.url)) {
        myStationsMenu
            ->addItem(
                std::make_shared<MenuItem>(QStringLiteral("Remove ") + QString::fromStdString(mine->name)))
            ->setAction(command([](AppDelegate& self) { self.removePlayingStation(); }));
    } else if (playing_.directoryStation) {
        myStationsMenu
            ->addItem(std::make_shared<MenuItem>(
                QStringLiteral("Add %1 to my stations").arg(playing_.directoryStation->name)))
            ->setAction(command([](AppDelegate& self) { self.addPlayingStationToMyStations(); }));
    }
}

void AppDelegate::askForStation() {
    if (!myStations_) {
        notice(QStringLiteral("Your own stations are listed by the built-in radio service only"));
        return;
    }
    if (!statusItem) {
        return; // nothing to ask with (no view)
    }
    // Asked again, with the reason, until the station is added or the user cancels.
    auto ask = std::make_shared<std::function<void(QString, QString, QString)>>();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    *ask = [weak, ask](QString message, QString url, QString name) {
        auto self = weak.lock();
        if (!self || !self->statusItem) {
            return;
        }
        Prompt prompt;
        prompt.title = QStringLiteral("Add station");
        prompt.message = std::move(message);
        prompt.fields = {{QStringLiteral("URL"), url, false}, {QStringLiteral("Name"), name, true}};
        prompt.answered = [weak, ask](std::optional<std::vector<QString>> answers) {
            auto owner = weak.lock();
            if (!owner || !answers || answers->size() != 2) {
                *ask = nullptr; // breaks the cycle through the prompt
                return;
            }
            QString error;
            if (owner->addStation((*answers)[0], (*answers)[1], &error)) {
                *ask = nullptr;
                return;
            }
            (*ask)(error, (*answers)[0], (*answers)[1]);
        };
        self->statusItem->present(std::move(prompt));
    };
    (*ask)(QString(), QString(), QString());
}

bool AppDelegate::addStation(const QString& url, const QString& name, QString* error) {
    if (!myStations_) {
        if (error) {
            *error = QStringLiteral("your own stations are listed by the built-in radio service only");
        }
        return false;
    }
    if (!myStations_->add(url, name, error)) {
        notice(error ? *error : QStringLiteral("The station was not added"));
        return false;
    }
    const station::LiveStation* added = myStations_->find(url.trimmed());
    channelToChoose_ = ChannelToChoose{added ? QString::fromStdString(added->name) : name.trimmed(), true};
    // stationsChanged (from the reread above) has asked for the channel list; its answer chooses it.
    return true;
}

void AppDelegate::removePlayingStation() {
    const station::LiveStation* mine = myStations_ ? myStations_->find(playing_.url) : nullptr;
    if (!mine) {
        return;
    }
    QString error;
    if (!myStations_->remove(playing_.url, &error)) {
        notice(error);
    }
}

void AppDelegate::addPlayingStationToMyStations() {
    if (!playing_.directoryStation || !myStations_) {
        return;
    }
    QString error;
    if (!myStations_->add(playing_.directoryStation->url, playing_.directoryStation->name, &error)) {
        notice(error);
        return;
    }
    // It plays already: its channel is only marked.
    channelToChoose_ = ChannelToChoose{playing_.directoryStation->name, false};
}

void AppDelegate::stationsChanged() {
    updateMyStationsMenu();
    reloadChannelMenu();
}

// The channel list fetched again after the stations changed, without the first fetch's choice of
// channel "1": the chosen channel stays chosen (found again by its name when its number moved).
void AppDelegate::reloadChannelMenu() {
    requestChannelList(&AppDelegate::channelListReloaded, &AppDelegate::channelReloadFailed);
}

void AppDelegate::channelReloadFailed(const HttpJsonClient::Error& error) {
    logf("Error: %@", text(error.description));
}

void AppDelegate::channelListReloaded(const std::optional<QJsonValue>& answer) {
    auto& config = DefConfig::sharedInstance();
    const auto channels = service::channelsToSave(answer);
    if (!channels) {
        logf("Error: the channel list answer holds no channels");
        return;
    }
    QString chosenName;
    for (const auto& item : hzMenu->items()) {
        if (item->isChecked()) {
            chosenName = item->title();
        }
    }
    config.putChannels(channels);
    const auto nameOf = [&](const QString& id) {
        for (const QJsonValue& value : *channels) {
            if (value.toObject().value(QStringLiteral("channel_id")).toString() == id) {
                return value.toObject().value(QStringLiteral("name")).toString();
            }
        }
        return QString();
    };
    const auto lastNamed = [&](const QString& name) -> std::optional<QString> {
        for (qsizetype i = channels->size(); i-- > 0;) {
            const QJsonObject record = channels->at(i).toObject();
            if (record.value(QStringLiteral("name")).toString() == name) {
                return record.value(QStringLiteral("channel_id")).toString();
            }
        }
        return std::nullopt;
    };
    if (const auto saved = config.getHz(); saved && !chosenName.isEmpty() && nameOf(*saved) != chosenName) {
        config.putHz(lastNamed(chosenName).value_or(QStringLiteral("1")));
    }
    hzMenu->removeAllItems();
    loadChannelMenu();
    if (const auto choose = std::exchange(channelToChoose_, std::nullopt)) {
        const auto id = lastNamed(choose->name);
        for (const auto& item : hzMenu->items()) {
            const QString itemId =
                item->representedObject().value<QJsonObject>().value(QStringLiteral("channel_id")).toString();
            if (!id || itemId != *id) {
                continue;
            }
            if (choose->play) {
                checkChannel(item.get());
            } else {
                for (const auto& other : hzMenu->items()) {
                    other->setChecked(other == item);
                }
                config.putHz(*id);
                getNext();
            }
            break;
        }
    }
}

// ---- The station directory ----

void AppDelegate::askForSearch() {
    if (!statusItem) {
        return; // nothing to ask with (no view)
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    Prompt prompt;
    prompt.title = QStringLiteral("Find a station");
    prompt.fields = {{QStringLiteral("Name"), QString(), true},
                     {QStringLiteral("Tag (genre)"), QString(), true},
                     {QStringLiteral("Country code"), QString(), true}};
    prompt.answered = [weak](std::optional<std::vector<QString>> answers) {
        auto self = weak.lock();
        if (!self || !answers || answers->size() != 3) {
            return;
        }
        const directory::Query query{(*answers)[0].trimmed(), (*answers)[1].trimmed(),
                                     (*answers)[2].trimmed()};
        if (query.isEmpty()) {
            self->notice(QStringLiteral("Nothing to look for: give a name, a tag or a country"));
            return;
        }
        self->search(query);
    };
    statusItem->present(std::move(prompt));
}

void AppDelegate::search(const directory::Query& query) {
    QString refusal;
    const auto base = directory::configuredBaseUrl(&refusal);
    if (!base) {
        notice(QStringLiteral("Cannot search: ") + refusal);
        return;
    }
    findMenuItem->setTitle(QStringLiteral("Find a station... (searching)"));
    const QString looked =
        QStringList{query.name, query.tag, query.countryCode}.join(QLatin1Char(' ')).simplified();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    directory::search(
        *base, query,
        [weak, looked](const directory::Results& results) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->findMenuItem->setTitle(QStringLiteral("Find a station..."));
            self->found_ = results.stations;
            if (!self->foundMenuItem) {
                // Right after "Find a station...".
                self->foundMenu = std::make_shared<Menu>();
                self->foundMenuItem = std::make_shared<MenuItem>();
                self->foundMenuItem->setAccessKey(QStringLiteral("l"));
                self->foundMenuItem->setSubmenu(self->foundMenu);
                self->menu->insertItem(self->foundMenuItem, self->findMenuItem.get());
            }
            self->foundMenuItem->setTitle(
                QStringLiteral("Found for \u201C%1\u201D (%2)").arg(looked).arg(results.stations.size()));
            self->foundMenu->removeAllItems();
            for (const directory::Station& station : results.stations) {
                auto item =
                    self->foundMenu->addItem(std::make_shared<MenuItem>(directory::describe(station)));
                item->setAction(
                    self->command([station](AppDelegate& owner) { owner.playDirectoryStation(station); }));
            }
            if (results.stations.isEmpty()) {
                self->notice(QStringLiteral("No station found for \u201C%1\u201D").arg(looked));
                return;
            }
            if (self->statusItem) {
                self->statusItem->offerSubmenu(self->foundMenu);
            }
        },
        [weak](const QString& reason) {
            if (auto self = weak.lock()) {
                self->findMenuItem->setTitle(QStringLiteral("Find a station..."));
                self->notice(QStringLiteral("Cannot search: ") + reason);
            }
        });
}

void AppDelegate::playDirectoryStation(const directory::Station& station) {
    skipsInARow_ = 0;
    handOver(HandedOverSong{station.url, station.name, QStringLiteral("Live"), station.favicon, station},
             station.name);
}

void AppDelegate::playOn() {
    if (playing_.directoryStation) {
        // A station outside the service's channels has no next song: the stream is taken up again.
        handOver(playing_, playingChannel_);
        return;
    }
    next();
}

// ---- Recording ----

void AppDelegate::toggleRecording() {
    if (recording_->isRecording()) {
        recording_->stop();
        return;
    }
    QString error;
    if (!recording_->start(&error)) {
        recordMenuItem->setChecked(false);
        notice(QStringLiteral("Cannot record: ") + error);
        return;
    }
    recordItemTitle();
    logf("Recording into %@", recording_->folder().string());
}

// ---- Sleep ----

void AppDelegate::setSleepMinutes(int minutes) {
    if (minutes <= 0) {
        sleep_->cancel();
        sleepTick_.stop();
    } else {
        sleep_->start(std::chrono::minutes(minutes));
        scheduleSleepTick(sleep_->tick());
    }
    updateSleepMenu();
}

void AppDelegate::scheduleSleepTick(std::optional<std::chrono::milliseconds> in) {
    if (in) {
        sleepTick_.start(std::max<int>(1, static_cast<int>(in->count())));
    } else {
        sleepTick_.stop();
    }
}

void AppDelegate::updateSleepMenu() {
    const bool running = sleep_->isRunning();
    sleepMenuItem->setTitle(running
                                ? QStringLiteral("Sleep (%1 left)").arg(remainingText(sleep_->remaining()))
                                : QStringLiteral("Sleep"));
    const int chosen =
        running
            ? static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(sleep_->duration()).count())
            : 0;
    for (const auto& item : sleepMenu->items()) {
        item->setChecked(item->representedObject().toInt() == chosen);
    }
}

void AppDelegate::sleepTimeIsUp() {
    logf("Sleep timer: pausing");
    if (audioPlayer) {
        const RPLAudioPlayerState state = audioPlayer->state();
        if (state == RPLAudioPlayerState::Playing || state == RPLAudioPlayerState::Buffering) {
            audioPlayer->pause();
        }
    }
    playMenuItem->setTitle(QStringLiteral("Play"));
}

} // namespace ondabar
