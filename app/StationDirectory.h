#pragma once

// A community station directory that speaks the Radio Browser JSON API: GET
// BASE/json/stations/search with "name", "tag" and "countrycode", answered by an array of station
// records of which the client reads "name", "url_resolved", "codec", "bitrate", "tags" (a comma-
// separated text), "countrycode", "favicon" and "lastcheckok".
//
// The directory is outside input like the radio service: its base URL must be http or https, the
// answer is read to a bound (kMaximumAnswerBytes; an announced length past it fails before the
// body is read), at most kMaximumResults stations are taken, and a station is listed only when its
// stream is an http or https URL with a host (never a local file) and the directory's last check
// of it succeeded. Texts are cut to a sane length and lose control characters, so they can be
// shown and written to a file safely.
//
// Thread contract: main thread (the answers arrive there).

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <variant>

namespace ondabar::directory {

// The preference that holds the directory's base URL, and its default.
inline const QString kBaseUrlKey = QStringLiteral("stationDirectoryBaseURL");
QString defaultBaseUrl();

constexpr int kMaximumResults = 50;
constexpr qsizetype kMaximumAnswerBytes = 1 << 20;
constexpr qsizetype kMaximumTextLength = 200;

struct Station {
    QString name;
    QString url; // the stream, resolved by the directory
    QString codec;
    int bitrateKbps = 0;
    QStringList tags;
    QString countryCode;
    QString favicon; // an http(s) URL or empty; never fetched from a local file
};

struct Query {
    QString name;
    QString tag;
    QString countryCode;
    bool isEmpty() const { return name.isEmpty() && tag.isEmpty() && countryCode.isEmpty(); }
};

struct Results {
    QList<Station> stations;
    int hiddenBroken = 0; // the directory's last check failed
    int refused = 0;      // no usable name or stream URL
};

// The base URL to use: the preference when it is an http or https URL with a host, without a
// trailing slash; nothing, with `reason` set, otherwise.
std::optional<QString> usableBaseUrl(const QString& configured, QString* reason);

// usableBaseUrl of the preference kBaseUrlKey (its default when it is not set).
std::optional<QString> configuredBaseUrl(QString* reason);

// The stations of a search answer, in the directory's order (pure; the fuzz target and the tests
// use it). The reason when the answer is no array.
std::variant<Results, QString> stationsFromAnswer(const std::optional<QJsonValue>& answer);

// One line for a station: "Name (MP3, 128 kbps, DE; jazz, swing)".
QString describe(const Station& station);

// Searches the directory at `baseUrl` (already checked). Exactly one of the callbacks runs, later,
// on the main thread; `failed` gets the reason in words.
void search(const QString& baseUrl, const Query& query, std::function<void(const Results&)> found,
            std::function<void(const QString& reason)> failed);

} // namespace ondabar::directory
