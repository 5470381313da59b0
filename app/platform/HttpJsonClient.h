#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <variant>

namespace ondabar {

// GET requests that answer JSON, for the radio service. One instance serves one request: `create`
// makes a client that deletes itself once its request has completed.
//
// A request carries "Accept-Language" (the user's languages with falling quality) and
// "User-Agent" ("ondabar/<version> (<system>)"), has a 20 s transfer time-out and follows up to 10
// redirects that do not lower security. An answer is a success when its status is 2xx, its content
// type is JSON (not checked for an empty body) and its body parses as JSON; an empty body, or one
// of exactly one space, succeeds with an absent value.
//
// An answer is data from outside, so it is read to a bound (`setMaximumBodyBytes`): a body, or an
// announced Content-Length, past it fails the request ("Request failed: the answer is larger than
// N bytes") and the transfer is cut at once. The body is taken as it arrives and the network
// layer holds at most `kReadChunkBytes` of it unread, so nothing near an oversized body is ever
// kept in memory.
//
// Thread contract: use from the main (Qt GUI) thread; both callbacks run there, after `get` has
// returned, exactly one of them once.
class HttpJsonClient : public QObject {
    Q_OBJECT
public:
    // Why a request failed: the description for the log ("Request failed: Connection refused"),
    // the cause in words for the user ("connection refused", "not found (HTTP 404)", "the answer
    // is not JSON (text/html)"), and whether the server answered at all.
    struct Error {
        QString description;
        QString cause;
        bool answered = false;
    };
    using Success = std::function<void(const std::optional<QJsonValue>& json)>;
    using Failure = std::function<void(const Error& error)>;

    static constexpr int kTimeoutMs = 20000;
    static constexpr int kMaximumRedirects = 10;
    static constexpr qsizetype kDefaultMaximumBodyBytes = 1 << 20;
    static constexpr qsizetype kReadChunkBytes = 64 << 10;

    static HttpJsonClient* create();

    // The largest body accepted; set before `get`.
    void setMaximumBodyBytes(qsizetype bytes) { body_ = BoundedBody(bytes); }

    // Sends GET `urlText`, with `parameters` as a query string when given (see `encodeQuery`).
    void get(const QString& urlText, const std::optional<QVariantMap>& parameters, Success onSuccess,
             Failure onFailure);

    // Pairs sorted by key, key and value as UTF-8 percent-encoded ("%XX", upper-case hex) except
    // ASCII letters, digits and "-._~/?", written key=value and joined with "&".
    static QByteArray encodeQuery(const QVariantMap& parameters);
    // `urlText` with the encoded query appended after "?", or after "&" when it already has one.
    static QByteArray urlWithQuery(const QString& urlText, const std::optional<QVariantMap>& parameters);
    // "lang;q=1, lang;q=0.9, …", stopping after the first language whose quality is 0.5 or less.
    static QByteArray acceptLanguage(const QStringList& languages);
    static QByteArray userAgent();

    // What an answer means, as a pure function of its parts.
    struct Answer {
        int status = 0;
        QByteArray reasonPhrase;
        QByteArray contentType;
        QByteArray body;
    };
    using Outcome = std::variant<std::optional<QJsonValue>, Error>; // JSON on success, else the error
    static Outcome evaluate(const Answer& answer);
    // The failure of a request that got no HTTP answer (`reply` holds its network error).
    static Error networkError(const class QNetworkReply& reply);

    // A body collected as it arrives, up to a bound.
    class BoundedBody {
    public:
        explicit BoundedBody(qsizetype maximumBytes)
            : maximumBytes_(maximumBytes) {}
        // Appends `chunk`; once the body would pass the bound it keeps nothing more and answers
        // false from then on.
        bool append(QByteArrayView chunk);
        // Takes an announced length (a Content-Length): false, and exceeded from then on, when it
        // already passes the bound.
        bool announce(qint64 announcedBytes);
        bool exceeded() const { return exceeded_; }
        const QByteArray& bytes() const { return bytes_; }
        qsizetype maximumBytes() const { return maximumBytes_; }
        // The failure of a request whose answer passed the bound.
        Error tooLargeError() const;

    private:
        qsizetype maximumBytes_;
        QByteArray bytes_;
        bool exceeded_ = false;
    };

private:
    HttpJsonClient();
    void metaDataArrived(class QNetworkReply* reply);
    void readArrived(QNetworkReply* reply);
    void finished(QNetworkReply* reply);

    QNetworkAccessManager manager_;
    Success onSuccess_;
    Failure onFailure_;
    BoundedBody body_{kDefaultMaximumBodyBytes};
};

} // namespace ondabar
