#include "app/platform/HttpJsonClient.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QSysInfo>
#include <QUrl>

#include <cstdio>

namespace ondabar {

namespace {

bool standsForItself(unsigned char c) {
    // "&", "=", "+" and "%" are left out, so a value that holds one cannot end its pair early or
    // pass for an escape. "/" and "?" have no such role inside a query.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/' || c == '?';
}

// Encodes UTF-8 bytes, not characters: "é" (bytes C3 A9) becomes "%C3%A9", and a space becomes
// "%20", not "+".
QByteArray percentEncode(const QString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char byte : text.toUtf8()) {
        // Plain char may be signed; without the cast a byte above 0x7F could turn negative and
        // index outside kHex.
        const auto c = static_cast<unsigned char>(byte);
        if (standsForItself(c)) {
            out.append(static_cast<char>(c));
        } else {
            out.append('%');
            out.append(kHex[c >> 4]);
            out.append(kHex[c & 0x0F]);
        }
    }
    return out;
}

QString valueText(const QVariant& value) {
    // Writes the fewest digits that read back as the same double, so 0.1 is sent as "0.1".
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    return value.toString();
}

// "Any-Latin; Latin-ASCII; [:^ASCII:] Remove", as far as Unicode decomposition takes it: accents
// are split off and dropped, and what is still not ASCII is removed.
QByteArray asciiOnly(const QString& text) {
    QByteArray out;
    // Decomposition turns "é" into "e" and a combining accent, and the test keeps the "e". A
    // letter without a decomposition, such as "ß", vanishes.
    for (const QChar c : text.normalized(QString::NormalizationForm_KD)) {
        if (c.unicode() < 0x80) {
            out.append(static_cast<char>(c.unicode()));
        }
    }
    return out;
}

} // namespace

HttpJsonClient::HttpJsonClient() {
    // A redirect from https to http is refused; one from http to https is followed.
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    manager_.setTransferTimeout(kTimeoutMs);
}

HttpJsonClient* HttpJsonClient::create() {
    return new HttpJsonClient();
}

QByteArray HttpJsonClient::encodeQuery(const QVariantMap& parameters) {
    // QVariantMap iterates in ascending key order.
    QByteArray out;
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        // Every pair adds at least its "=", so `out` is empty only before the first one. {b: 2, a:
        // 1} gives "a=1&b=2".
        if (!out.isEmpty()) {
            out.append('&');
        }
        out.append(percentEncode(it.key()));
        out.append('=');
        out.append(percentEncode(valueText(it.value())));
    }
    return out;
}

QByteArray HttpJsonClient::urlWithQuery(const QString& urlText,
                                        const std::optional<QVariantMap>& parameters) {
    QByteArray url = urlText.toUtf8();
    if (parameters) {
        // A map that is given but empty still adds the "?"; only an absent one leaves the URL as
        // it was.
        url.append(url.contains('?') ? '&' : '?');
        url.append(encodeQuery(*parameters));
    }
    return url;
}

QByteArray HttpJsonClient::acceptLanguage(const QStringList& languages) {
    QByteArray out;
    for (qsizetype i = 0; i < languages.size(); ++i) {
        // The first language gets 1, the second 0.9; the sixth (i = 5) gets 0.5 and ends the loop,
        // so at most six are sent and the quality never reaches zero.
        const float q = 1.0f - 0.1f * static_cast<float>(i);
        char quality[16];
        std::snprintf(quality, sizeof quality, "%0.1g", static_cast<double>(q));
        if (!out.isEmpty()) {
            out.append(", ");
        }
        out.append(languages[i].toUtf8());
        out.append(";q=");
        out.append(quality);
        if (q <= 0.5f) {
            break;
        }
    }
    return out;
}

QByteArray HttpJsonClient::userAgent() {
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty()) {
        name = QStringLiteral("ondabar");
    }
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) {
        version = QStringLiteral("0");
    }
    // This form of arg fills all four places in one pass, so a "%3" inside the name is not taken
    // for a place.
    const QString agent =
        QStringLiteral("%1/%2 (%3 %4)").arg(name, version, QSysInfo::kernelType(), QSysInfo::kernelVersion());
    return asciiOnly(agent);
}

HttpJsonClient::Outcome HttpJsonClient::evaluate(const Answer& answer) {
    if (answer.status < 200 || answer.status > 299) {
        const QString reason = QString::fromLatin1(answer.reasonPhrase).trimmed();
        return Error{QStringLiteral("Request failed: %1 (%2)")
                         .arg(QString::fromLatin1(answer.reasonPhrase))
                         .arg(answer.status),
                     reason.isEmpty()
                         ? QStringLiteral("HTTP %1").arg(answer.status)
                         : QStringLiteral("%1 (HTTP %2)").arg(reason.toLower()).arg(answer.status),
                     true};
    }
    const QByteArray mime = answer.contentType.split(';').first().trimmed().toLower();
    if (!answer.body.isEmpty() && mime != "application/json" && mime != "text/json" &&
        mime != "text/javascript") {
        return Error{QStringLiteral("Request failed: unacceptable content-type: %1")
                         .arg(QString::fromLatin1(answer.contentType)),
                     mime.isEmpty()
                         ? QStringLiteral("the answer is not JSON")
                         : QStringLiteral("the answer is not JSON (%1)").arg(QString::fromLatin1(mime)),
                     true};
    }
    if (answer.body.isEmpty() || answer.body == " ") {
        return std::optional<QJsonValue>();
    }
    QByteArray charset;
    for (const QByteArray& part : answer.contentType.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.toLower().startsWith("charset=")) {
            charset = p.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
                charset = charset.mid(1, charset.size() - 2);
            }
        }
    }
    QByteArray utf8 = answer.body;
    if (!charset.isEmpty() && charset.toLower() != "utf-8" && charset.toLower() != "utf8") {
        QStringDecoder decoder(charset.constData());
        if (!decoder.isValid()) {
            return Error{
                QStringLiteral("Request failed: unknown charset: %1").arg(QString::fromLatin1(charset)),
                QStringLiteral("the answer is in an unknown character set"), true};
        }
        const QString decoded = decoder.decode(answer.body);
        utf8 = decoded.toUtf8();
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError) {
        return Error{
            QStringLiteral("JSON parse error: %1 at byte %2").arg(error.errorString()).arg(error.offset),
            QStringLiteral("the answer is not valid JSON"), true};
    }
    if (document.isObject()) {
        return std::optional<QJsonValue>(document.object());
    }
    if (document.isArray()) {
        return std::optional<QJsonValue>(document.array());
    }
    return Error{QStringLiteral("JSON parse error: the top level is neither an object nor an array"),
                 QStringLiteral("the answer is not valid JSON"), true};
}

bool HttpJsonClient::BoundedBody::append(QByteArrayView chunk) {
    // Compares with the room left instead of adding sizes, which could overflow. With a bound of
    // 10 and 8 bytes held, a chunk of 2 fits, while one of 3 is refused whole.
    if (exceeded_ || chunk.size() > maximumBytes_ - bytes_.size()) {
        exceeded_ = true;
        return false;
    }
    bytes_.append(chunk);
    return true;
}

bool HttpJsonClient::BoundedBody::announce(qint64 announcedBytes) {
    // A length equal to the bound is accepted. A small announcement does not clear an earlier
    // excess.
    if (announcedBytes > maximumBytes_) {
        exceeded_ = true;
    }
    return !exceeded_;
}

HttpJsonClient::Error HttpJsonClient::BoundedBody::tooLargeError() const {
    return Error{QStringLiteral("Request failed: the answer is larger than %1 bytes").arg(maximumBytes_),
                 QStringLiteral("the answer is too large"), true};
}

HttpJsonClient::Error HttpJsonClient::networkError(const QNetworkReply& reply) {
    QString cause;
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
        cause = QStringLiteral("connection refused");
        break;
    case QNetworkReply::RemoteHostClosedError:
        cause = QStringLiteral("the connection was closed");
        break;
    case QNetworkReply::HostNotFoundError:
        cause = QStringLiteral("host not found");
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the transfer time-out cancels
        cause = QStringLiteral("no answer within %1 s").arg(kTimeoutMs / 1000);
        break;
    case QNetworkReply::SslHandshakeFailedError:
        cause = QStringLiteral("the secure connection failed");
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        cause = QStringLiteral("no network");
        break;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        cause = QStringLiteral("the proxy failed");
        break;
    case QNetworkReply::TooManyRedirectsError:
        cause = QStringLiteral("too many redirects");
        break;
    case QNetworkReply::InsecureRedirectError:
        cause = QStringLiteral("a redirect to an insecure address");
        break;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        cause = QStringLiteral("not an http or https address");
        break;
    default:
        cause = reply.errorString();
        break;
    }
    return Error{QStringLiteral("Request failed: %1").arg(reply.errorString()), cause, false};
}

void HttpJsonClient::get(const QString& urlText, const std::optional<QVariantMap>& parameters,
                         Success onSuccess, Failure onFailure) {
    onSuccess_ = std::move(onSuccess);
    onFailure_ = std::move(onFailure);
    // The query is percent-encoded by now, so the URL is parsed as encoded bytes.
    QNetworkRequest request(QUrl::fromEncoded(urlWithQuery(urlText, parameters), QUrl::TolerantMode));
    request.setMaximumRedirectsAllowed(kMaximumRedirects);
    // The C and POSIX locales name no language; English is what they display.
    QStringList languages = QLocale::system().uiLanguages();
    languages.removeIf(
        [](const QString& l) { return l == QLatin1String("C") || l == QLatin1String("POSIX"); });
    if (languages.isEmpty()) {
        languages << QStringLiteral("en");
    }
    request.setRawHeader("Accept-Language", acceptLanguage(languages));
    request.setRawHeader("User-Agent", userAgent());
    QNetworkReply* reply = manager_.get(request);
    // The network layer stops reading from the socket while this much is unread.
    reply->setReadBufferSize(kReadChunkBytes);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { metaDataArrived(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readArrived(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void HttpJsonClient::metaDataArrived(QNetworkReply* reply) {
    // A successful answer that announces more than the bound is refused before its body is read.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Other statuses are not refused by their announced length, so that the status itself can be
    // reported; their bytes still count against the bound in `readArrived`.
    if (status >= 200 && status <= 299 && length.isValid() && !body_.announce(length.toLongLong())) {
        reply->abort();
    }
}

void HttpJsonClient::readArrived(QNetworkReply* reply) {
    // `abort` can run `finished`, and through it this method, before it returns. The nested call
    // finds the body exceeded and reads nothing, and this loop ends for the same reason.
    while (!body_.exceeded() && reply->bytesAvailable() > 0) {
        if (!body_.append(reply->read(kReadChunkBytes))) {
            reply->abort(); // finishes the reply, which reports the failure
        }
    }
}

void HttpJsonClient::finished(QNetworkReply* reply) {
    reply->deleteLater();
    deleteLater();
    readArrived(reply);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    Outcome outcome;
    if (body_.exceeded()) {
        outcome = body_.tooLargeError();
    } else if (!status.isValid()) {
        // No HTTP answer at all: connection refused, time-out, TLS failure, bad URL.
        outcome = networkError(*reply);
    } else {
        Answer answer;
        answer.status = status.toInt();
        answer.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        answer.contentType = reply->rawHeader("Content-Type");
        answer.body = body_.bytes();
        outcome = evaluate(answer);
        if (reply->error() != QNetworkReply::NoError &&
            std::holds_alternative<std::optional<QJsonValue>>(outcome) && answer.status >= 200 &&
            answer.status <= 299) {
            // A 2xx answer whose body broke off midway.
            Error error = networkError(*reply);
            error.answered = true;
            outcome = error;
        }
    }
    if (auto* json = std::get_if<std::optional<QJsonValue>>(&outcome)) {
        if (onSuccess_) {
            onSuccess_(*json);
        }
    } else if (onFailure_) {
        onFailure_(std::get<Error>(outcome));
    }
}

} // namespace ondabar
