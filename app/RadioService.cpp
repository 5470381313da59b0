// The controller's talk with the radio service and its channel submenu.

#include "app/AppDelegate.h"
#include "app/DefConfig.h"
#include "app/platform/HttpJsonClient.h"
#include "app/platform/QtText.h"
#include "app/platform/UserDefaults.h"
#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonObject>

namespace ondabar {

namespace {

const QString kChannelsPath = QStringLiteral("/j/app/radio/channels");
const QString kNextSongPath = QStringLiteral("/j/app/radio/people");

void logFailure(const QString& error) {
    logf("Error: %@", text(error));
}

// The first song of a next-song answer, when it has the four texts the player and menu need.
struct Song {
    QString url, picture, artist, title;
};

std::optional<Song> firstSong(const std::optional<QJsonValue>& answer) {
    if (!answer || !answer->isObject()) {
        return std::nullopt;
    }
    const QJsonValue songs = answer->toObject().value(QStringLiteral("song"));
    if (!songs.isArray() || songs.toArray().isEmpty() || !songs.toArray().first().isObject()) {
        return std::nullopt;
    }
    const QJsonObject record = songs.toArray().first().toObject();
    for (const char* key : {"url", "picture", "artist", "title"}) {
        if (!record.value(QLatin1String(key)).isString()) {
            return std::nullopt;
        }
    }
    Song song{
        record.value(QStringLiteral("url")).toString(), record.value(QStringLiteral("picture")).toString(),
        record.value(QStringLiteral("artist")).toString(), record.value(QStringLiteral("title")).toString()};
    if (song.url.isEmpty()) {
        return std::nullopt;
    }
    return song;
}

} // namespace

void AppDelegate::getHz() {
    if (DefConfig::sharedInstance().getChannels()) {
        loadChannelMenu();
        getNext();
        return;
    }
    auto self = shared_from_this();
    HttpJsonClient::create()->get(
        options_.serviceBaseURL + kChannelsPath, std::nullopt,
        [self](const std::optional<QJsonValue>& answer) { self->channelListArrived(answer); }, logFailure);
}

void AppDelegate::channelListArrived(const std::optional<QJsonValue>& answer) {
    logf("JSON: %@", text(answer));
    auto& config = DefConfig::sharedInstance();
    const QJsonValue channels = answer && answer->isObject()
                                    ? answer->toObject().value(QStringLiteral("channels"))
                                    : QJsonValue(QJsonValue::Undefined);
    if (channels.isArray()) {
        // Values the preferences cannot hold (nulls) are dropped from the records.
        config.putChannels(UserDefaults::storable(channels)->toArray());
    } else {
        config.putChannels(std::nullopt);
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
    if (const auto channel = DefConfig::sharedInstance().getHz()) {
        parameters.insert(QStringLiteral("channel"), *channel);
    }
    auto self = shared_from_this();
    HttpJsonClient::create()->get(
        options_.serviceBaseURL + kNextSongPath, parameters,
        [self](const std::optional<QJsonValue>& answer) { self->nextSongArrived(answer); }, logFailure);
}

void AppDelegate::nextSongArrived(const std::optional<QJsonValue>& answer) {
    const auto song = firstSong(answer);
    if (!song) {
        logf("Error: the next-song answer holds no usable song; keeping the saved one");
        return;
    }
    auto& config = DefConfig::sharedInstance();
    config.putUrl(song->url);
    config.putPicture(song->picture);
    config.putArtist(song->artist);
    config.putTitle(song->title);
    if (needNext) {
        needNext = false;
        next();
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
    for (const QJsonValue& value : *channels) {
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
        auto* item = new QAction(record.value(QStringLiteral("name")).toString(), hzMenu.get());
        item->setProperty("keyEquivalent", QString());
        item->setCheckable(true);
        item->setChecked(saved && record.value(QStringLiteral("channel_id")).toString() == *saved);
        item->setData(QVariant::fromValue(record));
        connect(item, &QAction::triggered, this, [this, item] { checkChannel(item); });
        hzMenu->addAction(item);
    }
    if (unusable > 0) {
        logf("Channels: %d records without a text name and channel_id are not listed", unusable);
    }
}

void AppDelegate::checkChannel(QAction* sender) {
    for (QAction* item : hzMenu->actions()) {
        if (item->isChecked()) {
            item->setChecked(false);
        }
    }
    sender->setChecked(true);
    const QString channelId =
        sender->data().value<QJsonObject>().value(QStringLiteral("channel_id")).toString();
    if (channelId != DefConfig::sharedInstance().getHz()) {
        needNext = true;
        DefConfig::sharedInstance().putHz(channelId);
        getNext();
    }
}

} // namespace ondabar
