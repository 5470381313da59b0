#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <variant>

// What the app takes from the radio service's answers. The answers come from outside and are
// data, never commands: each is read to a bound, the channel list is kept to a bound, and a song
// URL is played only when it names an http or https resource. The controller's handlers
// (AppDelegate, RadioService.cpp) and the service-answer fuzz target use these pure readers.
namespace ondabar::service {

// The most bytes read of each answer; a longer one fails its request.
constexpr qsizetype kChannelListMaximumBytes = 1 << 20;
constexpr qsizetype kNextSongMaximumBytes = 256 << 10;
// The most channel records saved and listed; the rest of a longer list is dropped.
constexpr qsizetype kMaximumChannels = 500;

// The four texts of a song that the player and the menu need.
struct Song {
    QString url, picture, artist, title;
    // The answer named a picture that `isPlayableSongUrl` refuses; `picture` is empty.
    bool pictureDropped = false;
};

// The first song of a next-song answer, or the reason it has none to play (the text of the one
// log line, without the "Error: " prefix). Unusable: no object, no "song" array, a first record
// without the four texts, an empty URL, or a URL that `isPlayableSongUrl` refuses. A picture URL
// that `isPlayableSongUrl` refuses is dropped (the song stays).
std::variant<Song, QString> firstSong(const std::optional<QJsonValue>& answer);

// Whether the player may be handed `url`, or the desktop shown it as a picture: an absolute URL
// with the scheme http or https (in any case) and a host. Local files (file:), other schemes
// (ftp:, data:, ...) and URLs without a scheme are refused, so that a service can make the app
// read nothing but web resources.
bool isPlayableSongUrl(const QString& url);

// The channel records of a channel-list answer to save: the value of its key "channels" when that
// is an array, cut to its first kMaximumChannels records (`droppedCount`, when given, receives how
// many were dropped); empty when the answer has no such array.
std::optional<QJsonArray> channelsToSave(const std::optional<QJsonValue>& answer,
                                         qsizetype* droppedCount = nullptr);

} // namespace ondabar::service
