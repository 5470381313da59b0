// The controller's talk with the radio service and its channel submenu, and the readers of the
// service's answers.

#include "app/RadioService.h"

#include "app/AppDelegate.h"
#include "app/DefConfig.h"
#include "app/platform/HttpJsonClient.h"
#include "app/platform/QtText.h"
#include "app/platform/UserDefaults.h"
#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace ondabar {

namespace service {

std::variant<Song, QString> firstSong(const std::optional<QJsonValue>& answer) {
    const QString unusable =
        QStringLiteral("the next-song answer holds no usable song; keeping the saved one");
    if (!answer || !answer->isObject()) {
        return unusable;
    }
    const QJsonValue songs = answer->toObject().value(QStringLiteral("song"));
    if (!songs.isArray() || songs.toArray().isEmpty() || !songs.toArray().first().isObject()) {
        return unusable;
    }
    const QJsonObject record = songs.toArray().first().toObject();
    for (const char* key : {"url", "picture", "artist", "title"}) {
        if (!record.value(QLatin1String(key)).isString()) {
            return unusable;
        }
    }
    Song song{record.value(QStringLiteral("url")).toString(),
              record.value(QStringLiteral("picture")).toString(),
              record.value(QStringLiteral("artist")).toString(),
              record.value(QStringLiteral("title")).toString(), false};
    if (song.url.isEmpty()) {
        return unusable;
    }
    if (!isPlayableSongUrl(song.url)) {
        // The URL itself is not repeated: it is outside text and could hold anything.
        return QStringLiteral("the next-song answer names a song that is not an http or https URL; "
                              "keeping the saved one");
    }
    if (!song.picture.isEmpty() && !isPlayableSongUrl(song.picture)) {
        // A picture is shown by the desktop (MPRIS art URL): a web resource, never a local file.
        song.picture.clear();
        song.pictureDropped = true;
    }
    return song;
}

bool isPlayableSongUrl(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !parsed.host().isEmpty();
}

// An answer without a "channels" array gives nullopt, whereas an empty array is a valid list and
// comes back empty. The count is reset first, so it also reads 0 after an early return. A list
// five records over the bound loses its last five and sets the count to 5.
std::optional<QJsonArray> channelsToSave(const std::optional<QJsonValue>& answer, qsizetype* droppedCount) {
    if (droppedCount) {
        *droppedCount = 0;
    }
    const QJsonValue channels = answer && answer->isObject()
                                    ? answer->toObject().value(QStringLiteral("channels"))
                                    : QJsonValue(QJsonValue::Undefined);
    if (!channels.isArray()) {
        return std::nullopt;
    }
    QJsonArray records = channels.toArray();
    if (records.size() > kMaximumChannels) {
        if (droppedCount) {
            *droppedCount = records.size() - kMaximumChannels;
        }
        QJsonArray kept;
        for (qsizetype i = 0; i < kMaximumChannels; ++i) {
            kept.append(records.at(i));
        }
        records = kept;
    }
    // Values the preferences cannot hold (nulls) are dropped from the records.
    return UserDefaults::storable(records)->toArray();
}

} // namespace service

namespace {

const QString kChannelsPath = QStringLiteral("/j/app/radio/channels");
const QString kNextSongPath = QStringLiteral("/j/app/radio/people");

} // namespace

void AppDelegate::getHz() {
    if (DefConfig::sharedInstance().getChannels()) {
        loadChannelMenu();
        // The song line shows the saved song, which Play starts first: nothing more is asked for
        // until it starts. Without one, the next song is asked for now.
        if (!showsSavedSong_ || needNext) {
            getNext();
        }
        return;
    }
    if (status_.kind == ClientStatus::Kind::Idle || status_.kind == ClientStatus::Kind::Failed) {
        setStatus(ClientStatus::connecting(QStringLiteral("the radio service"), needNext));
    }
    requestChannelList(&AppDelegate::channelListArrived, &AppDelegate::serviceFailed);
}

// The request holds the controller weakly: an answer that comes after the controller has gone
// (at quit) is dropped, and does not keep the controller and its player alive meanwhile.
void AppDelegate::requestChannelList(void (AppDelegate::*arrived)(const std::optional<QJsonValue>&),
                                     void (AppDelegate::*failed)(const HttpJsonClient::Error&)) {
    auto* client = HttpJsonClient::create();
    client->setMaximumBodyBytes(service::kChannelListMaximumBytes);
    client->get(
        options_.serviceBaseURL + kChannelsPath, std::nullopt,
        [weak = weak_from_this(), arrived](const std::optional<QJsonValue>& answer) {
            if (auto self = weak.lock()) {
                ((*self).*arrived)(answer);
            }
        },
        [weak = weak_from_this(), failed](const HttpJsonClient::Error& error) {
            if (auto self = weak.lock()) {
                ((*self).*failed)(error);
            }
        });
}

void AppDelegate::channelListArrived(const std::optional<QJsonValue>& answer) {
    logf("JSON: %@", text(answer));
    auto& config = DefConfig::sharedInstance();
    qsizetype dropped = 0;
    // The order matters from here on: loadChannelMenu reads the list and the selected channel back
    // from the configuration, and getNext sends that channel, so both values must be stored first.
    // A freshly fetched list therefore starts on channel "1", whatever was selected before.
    config.putChannels(service::channelsToSave(answer, &dropped));
    if (dropped > 0) {
        logf("Channels: %lld records past the first %lld are not kept", static_cast<long long>(dropped),
             static_cast<long long>(service::kMaximumChannels));
    }
    config.putHz(QStringLiteral("1"));
    loadChannelMenu();
    getNext();
}

void AppDelegate::getNext() {
    QVariantMap parameters{
        {QStringLiteral("app_name"), QStringLiteral("radio_android")},
        {QStringLiteral("version"), 100},
        {QStringLiteral("type"), QStringLiteral("n")},
    };
    const auto channel = DefConfig::sharedInstance().getHz();
    if (channel) {
        parameters.insert(QStringLiteral("channel"), *channel);
    }
    // An answer (or failure) for a channel that is no longer the chosen one comes too late: the
    // user chose another channel while it was on its way, and its song must not play.
    const auto stillChosen = [channel] {
        if (DefConfig::sharedInstance().getHz() == channel) {
            return true;
        }
        logf("Next song: the answer for channel %@ came after another channel was chosen; dropped",
             text(channel.value_or(QString())));
        return false;
    };
    auto* client = HttpJsonClient::create();
    client->setMaximumBodyBytes(service::kNextSongMaximumBytes);
    client->get(
        options_.serviceBaseURL + kNextSongPath, parameters,
        [weak = weak_from_this(), stillChosen](const std::optional<QJsonValue>& answer) {
            if (auto self = weak.lock(); self && stillChosen()) {
                self->nextSongArrived(answer);
            }
        },
        [weak = weak_from_this(), stillChosen](const HttpJsonClient::Error& error) {
            if (auto self = weak.lock(); self && stillChosen()) {
                self->serviceFailed(error);
            }
        });
}

void AppDelegate::serviceFailed(const HttpJsonClient::Error& error) {
    logf("Error: %@", text(error.description));
    // A failure matters to the user while they wait for the service: at the start, or for a song
    // to play now. A song asked for ahead while one plays leaves the status alone.
    const bool waitedFor =
        needNext || (status_.kind == ClientStatus::Kind::Connecting && playing_.url.isEmpty());
    if (!waitedFor) {
        return;
    }
    setStatus(ClientStatus::failed(
        {}, error.answered ? QStringLiteral("the radio service failed: %1").arg(error.cause)
                           : QStringLiteral("cannot reach the radio service: %1").arg(error.cause)));
}

void AppDelegate::nextSongArrived(const std::optional<QJsonValue>& answer) {
    const auto found = service::firstSong(answer);
    if (const auto* reason = std::get_if<QString>(&found)) {
        logf("Error: %@", text(*reason));
        if (needNext) {
            setStatus(ClientStatus::failed({}, QStringLiteral("the radio service named no song to play")));
        }
        return;
    }
    const auto* song = &std::get<service::Song>(found);
    if (song->pictureDropped) {
        logf("Error: the next-song answer names a picture that is not an http or https URL; not kept");
    }
    auto& config = DefConfig::sharedInstance();
    config.putUrl(song->url);
    config.putPicture(song->picture);
    config.putArtist(song->artist);
    config.putTitle(song->title);
    if (needNext) {
        needNext = false;
        playSavedSong(false);
        return;
    }
    if (showsSavedSong_ || playing_.url.isEmpty()) {
        // Nothing was handed over yet: the song line keeps showing the song that Play starts.
        if (showsSavedSong_) {
            songLine_ = QStringLiteral("%1 - [%2]").arg(song->artist, song->title);
        }
        if (status_.kind == ClientStatus::Kind::Connecting || status_.kind == ClientStatus::Kind::Failed) {
            setStatus(ClientStatus::idle());
        }
        showStatus();
    }
}

void AppDelegate::loadChannelMenu() {
    auto& config = DefConfig::sharedInstance();
    const auto channels = config.getChannels();
    if (!channels) {
        return;
    }
    const auto saved = config.getHz();
    int unusable = 0;
    // A list saved before the bound existed is listed to the bound as well.
    const qsizetype listed = std::min(channels->size(), service::kMaximumChannels);
    for (qsizetype i = 0; i < listed; ++i) {
        const QJsonValue value = channels->at(i);
        const QJsonObject record = value.toObject();
        if (!value.isObject() || !record.value(QStringLiteral("name")).isString() ||
            !record.value(QStringLiteral("channel_id")).isString()) {
            ++unusable;
            continue;
        }
        const QJsonValue abbr = record.value(QStringLiteral("abbr_en"));
        if (abbr.isString() && abbr.toString() == QLatin1String("My")) {
            continue;
        }
        // The channels are one choice: drawn as radio items.
        auto item = std::make_shared<MenuItem>(record.value(QStringLiteral("name")).toString());
        item->setCheckable(true);
        item->setExclusive(true);
        item->setChecked(saved && record.value(QStringLiteral("channel_id")).toString() == *saved);
        item->setRepresentedObject(QVariant::fromValue(record));
        item->setAction(command([entry = item.get()](AppDelegate& self) { self.checkChannel(entry); }));
        hzMenu->addItem(std::move(item));
    }
    if (unusable > 0) {
        logf("Channels: %d records without a text name and channel_id are not listed", unusable);
    }
}

void AppDelegate::checkChannel(MenuItem* sender) {
    for (const auto& item : hzMenu->items()) {
        if (item->isChecked()) {
            item->setChecked(false);
        }
    }
    sender->setChecked(true);
    const QString channelId =
        sender->representedObject().value<QJsonObject>().value(QStringLiteral("channel_id")).toString();
    if (channelId != DefConfig::sharedInstance().getHz()) {
        needNext = true;
        skipsInARow_ = 0;
        DefConfig::sharedInstance().putHz(channelId);
        setStatus(ClientStatus::connecting(sender->title()));
        getNext();
    }
}

} // namespace ondabar
