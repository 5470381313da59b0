#include "app/StationDirectory.h"

#include "app/DefConfig.h"
#include "app/RadioService.h"
#include "app/platform/HttpJsonClient.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace ondabar::directory {

namespace {

// Text from the directory made fit to show: control characters become blanks, runs of blanks
// one, at most kMaximumTextLength characters.
QString cleanText(const QJsonValue& value) {
    QString text = value.isString() ? value.toString() : QString();
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char(' ');
    text = text.simplified();
    if (text.size() > kMaximumTextLength)
        text = text.left(kMaximumTextLength).trimmed();
    return text;
}

bool checkedOk(const QJsonValue& value) {
    // 1 in the directory's answers; true and "1" taken as well, anything else (0, absent) is not.
    if (value.isDouble())
        return value.toInt() == 1;
    if (value.isBool())
        return value.toBool();
    return value.isString() && value.toString() == QLatin1String("1");
}

} // namespace

QString defaultBaseUrl() {
    return QStringLiteral("https://all.api.radio-browser.info");
}

std::optional<QString> usableBaseUrl(const QString& configured, QString* reason) {
    QString base = configured.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl url(base, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || url.hasQuery() || url.hasFragment()) {
        if (reason)
            *reason = QStringLiteral("the station directory's address (the preference %1) must be an http or "
                                     "https URL without a query")
                          .arg(kBaseUrlKey);
        return std::nullopt;
    }
    return base;
}

std::optional<QString> configuredBaseUrl(QString* reason) {
    const QString configured =
        DefConfig::sharedInstance().defaults()->stringForKey(kBaseUrlKey).value_or(defaultBaseUrl());
    return usableBaseUrl(configured, reason);
}

std::variant<Results, QString> stationsFromAnswer(const std::optional<QJsonValue>& answer) {
    if (!answer || !answer->isArray())
        return QStringLiteral("the station directory did not answer with a list of stations");
    Results results;
    for (const QJsonValue& value : answer->toArray()) {
        if (results.stations.size() == kMaximumResults)
            break;
        const QJsonObject record = value.toObject();
        if (!checkedOk(record.value(QStringLiteral("lastcheckok")))) {
            ++results.hiddenBroken;
            continue;
        }
        Station station;
        station.name = cleanText(record.value(QStringLiteral("name")));
        const QString url = record.value(QStringLiteral("url_resolved")).toString().trimmed();
        if (station.name.isEmpty() || url.size() > 2048 || !service::isPlayableSongUrl(url)) {
            ++results.refused;
            continue;
        }
        station.url = url;
        station.codec = cleanText(record.value(QStringLiteral("codec"))).left(16);
        const QJsonValue bitrate = record.value(QStringLiteral("bitrate"));
        station.bitrateKbps = bitrate.isDouble() ? std::clamp(bitrate.toInt(), 0, 100000) : 0;
        for (const QString& tag : cleanText(record.value(QStringLiteral("tags"))).split(QLatin1Char(','))) {
            const QString trimmed = tag.trimmed();
            if (!trimmed.isEmpty() && station.tags.size() < 10)
                station.tags.append(trimmed);
        }
        station.countryCode = cleanText(record.value(QStringLiteral("countrycode"))).left(3).toUpper();
        const QString favicon = record.value(QStringLiteral("favicon")).toString().trimmed();
        if (favicon.size() <= 2048 && service::isPlayableSongUrl(favicon))
            station.favicon = favicon;
        results.stations.append(station);
    }
    return results;
}

QString describe(const Station& station) {
    QStringList facts;
    if (!station.codec.isEmpty())
        facts << station.codec;
    if (station.bitrateKbps > 0)
        facts << QStringLiteral("%1 kbps").arg(station.bitrateKbps);
    if (!station.countryCode.isEmpty())
        facts << station.countryCode;
    QString line = station.name;
    if (!facts.isEmpty() || !station.tags.isEmpty()) {
        line += QStringLiteral(" (") + facts.join(QStringLiteral(", "));
        if (!station.tags.isEmpty())
            line += (facts.isEmpty() ? QString() : QStringLiteral("; ")) +
                    station.tags.mid(0, 3).join(QStringLiteral(", "));
        line += QLatin1Char(')');
    }
    return line;
}

void search(const QString& baseUrl, const Query& query, std::function<void(const Results&)> found,
            std::function<void(const QString& reason)> failed) {
    QVariantMap parameters{
        {QStringLiteral("limit"), kMaximumResults},
        {QStringLiteral("hidebroken"), QStringLiteral("true")},
        {QStringLiteral("order"), QStringLiteral("clickcount")},
        {QStringLiteral("reverse"), QStringLiteral("true")},
    };
    if (!query.name.isEmpty())
        parameters.insert(QStringLiteral("name"), query.name);
    if (!query.tag.isEmpty())
        parameters.insert(QStringLiteral("tag"), query.tag);
    if (!query.countryCode.isEmpty())
        parameters.insert(QStringLiteral("countrycode"), query.countryCode);
    auto* client = HttpJsonClient::create();
    client->setMaximumBodyBytes(kMaximumAnswerBytes);
    client->get(
        baseUrl + QStringLiteral("/json/stations/search"), parameters,
        [found = std::move(found), failed](const std::optional<QJsonValue>& answer) {
            const auto read = stationsFromAnswer(answer);
            if (const auto* reason = std::get_if<QString>(&read))
                failed(*reason);
            else
                found(std::get<Results>(read));
        },
        [failed](const HttpJsonClient::Error& error) {
            failed(QStringLiteral("the station directory: ") + error.cause);
        });
}

} // namespace ondabar::directory
