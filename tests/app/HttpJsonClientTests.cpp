#include "app/platform/HttpJsonClient.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace ondabar::test {
namespace {

TEST(HttpJsonClient, QueryIsSortedAndPercentEncoded) {
    // The keys are given out of order on purpose: version is second here and last in the result.
    const QVariantMap people{
        {"app_name", "radio_android"}, {"version", 100}, {"type", "n"}, {"channel", "1"}};
    EXPECT_EQ(HttpJsonClient::encodeQuery(people),
              QByteArray("app_name=radio_android&channel=1&type=n&version=100"));
    // Inside a value, & and = must be escaped or they would split the pair, while / and ? stay as
    // they are. The percent sign becomes %25, and é is escaped as its two UTF-8 bytes, %C3%A9.
    const QVariantMap odd{{"k y", QString::fromUtf8("a b/\xC3\xA9?&=~-._+%")}};
    EXPECT_EQ(HttpJsonClient::encodeQuery(odd), QByteArray("k%20y=a%20b/%C3%A9?%26%3D~-._%2B%25"));
    // Without parameters the URL stays as it is, with no trailing question mark.
    EXPECT_EQ(HttpJsonClient::urlWithQuery("http://h/p", std::nullopt), QByteArray("http://h/p"));
    EXPECT_EQ(HttpJsonClient::urlWithQuery("http://h/p", QVariantMap{{"a", 1}}),
              QByteArray("http://h/p?a=1"));
    // A URL that already has a query is continued with & instead of a second question mark.
    EXPECT_EQ(HttpJsonClient::urlWithQuery("http://h/p?x=y", QVariantMap{{"a", 1}}),
              QByteArray("http://h/p?x=y&a=1"));
}

TEST(HttpJsonClient, AcceptLanguageFallsInQualityAndStopsAtHalf) {
    EXPECT_EQ(HttpJsonClient::acceptLanguage({"en-GB"}), QByteArray("en-GB;q=1"));
    // Quality drops by 0.1 for each language, so the sixth of these eight gets 0.5 and the last
    // two are left out.
    EXPECT_EQ(HttpJsonClient::acceptLanguage({"it", "en", "fr", "de", "es", "pt", "nl", "sv"}),
              QByteArray("it;q=1, en;q=0.9, fr;q=0.8, de;q=0.7, es;q=0.6, pt;q=0.5"));
}

TEST(HttpJsonClient, UserAgentIsAsciiWithNameAndVersion) {
    const QByteArray agent = HttpJsonClient::userAgent();
    EXPECT_TRUE(agent.startsWith("ondabar/0.1.0 (")) << agent.toStdString();
    // The cast matters where char is signed: a byte from 0x80 up would be negative there, and the
    // bounds are meant for the raw byte value.
    for (const char c : agent) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
}

struct Outcome {
    bool done = false;
    bool succeeded = false;
    std::optional<QJsonValue> json;
    QString error;
    QString cause;
};

Outcome fetch(const QString& url, const std::optional<QVariantMap>& parameters = std::nullopt,
              qsizetype maximumBodyBytes = HttpJsonClient::kDefaultMaximumBodyBytes) {
    auto outcome = std::make_shared<Outcome>();
    auto* client = HttpJsonClient::create();
    client->setMaximumBodyBytes(maximumBodyBytes);
    client->get(
        url, parameters,
        [outcome](const std::optional<QJsonValue>& json) {
            outcome->done = true;
            outcome->succeeded = true;
            outcome->json = json;
        },
        [outcome](const HttpJsonClient::Error& error) {
            outcome->done = true;
            outcome->error = error.description;
            outcome->cause = error.cause;
        });
    EXPECT_FALSE(outcome->done) << "callbacks must not run inside get";
    EXPECT_TRUE(waitUntil([&] { return outcome->done; }, 30000));
    return *outcome;
}

TEST(HttpJsonClient, SendsTheQueryAndHeadersOnTheWire) {
    ScriptedHttpServer server([](const auto&) { return ScriptedHttpServer::json(R"({"ok":true})"); });
    // The channel holds é and a space, which must arrive as %C3%A9%201; the target is compared as
    // the server received it, before any decoding.
    const Outcome outcome = fetch(server.baseUrl() + "/j/app/radio/people",
                                  QVariantMap{{"app_name", "radio_android"},
                                              {"version", 100},
                                              {"type", "n"},
                                              {"channel", QString::fromUtf8("\xC3\xA9 1")}});
    ASSERT_TRUE(outcome.succeeded) << outcome.error.toStdString();
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target,
              "/j/app/radio/people?app_name=radio_android&channel=%C3%A9%201&type=n&version=100");
    EXPECT_TRUE(request.headers.value("user-agent").startsWith("ondabar/"));
    EXPECT_TRUE(request.headers.value("accept-language").contains(";q=1"));

    // A request without parameters must reach the server without a question mark.
    fetch(server.baseUrl() + "/j/app/radio/channels");
    EXPECT_EQ(server.requests().last().target, "/j/app/radio/channels");
}

struct AnswerCase {
    const char* name;
    int status;
    QByteArray reason;
    QByteArray contentType;
    QByteArray body;
    bool succeeds;
    bool hasJson;
    QString error; // expected prefix
    QString cause; // expected cause in words
};

TEST(HttpJsonClient, WhatCountsAsASuccessfulAnswer) {
    const AnswerCase cases[] = {
        {"json object", 200, "OK", "application/json", R"({"a":1})", true, true, {}, {}},
        {"json array, text/json", 200, "OK", "text/json", "[1,2]", true, true, {}, {}},
        {"text/javascript with charset",
         201,
         "Created",
         "text/javascript; charset=utf-8",
         "{}",
         true,
         true,
         {},
         {}},
        {"404 with a JSON body", 404, "Not Found", "application/json", R"({"err":"no"})", false, false,
         "Request failed: Not Found (404)", "not found (HTTP 404)"},
        {"500", 500, "Internal Server Error", "application/json", "{}", false, false,
         "Request failed: Internal Server Error (500)", "internal server error (HTTP 500)"},
        {"html body", 200, "OK", "text/html", "<html></html>", false, false,
         "Request failed: unacceptable content-type: text/html", "the answer is not JSON (text/html)"},
        {"html, empty body", 200, "OK", "text/html", "", true, false, {}, {}},
        {"json, one space", 200, "OK", "application/json", " ", true, false, {}, {}},
        {"html, one space", 200, "OK", "text/html", " ", false, false,
         "Request failed: unacceptable content-type", "the answer is not JSON (text/html)"},
        {"json, two spaces", 200, "OK", "application/json", "  ", false, false, "JSON parse error",
         "the answer is not valid JSON"},
        {"not json", 200, "OK", "application/json", "{nope", false, false, "JSON parse error",
         "the answer is not valid JSON"},
        {"a bare number", 200, "OK", "application/json", "1", false, false, "JSON parse error",
         "the answer is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const auto&) {
            ScriptedHttpServer::Response r;
            r.status = c.status;
            r.reason = c.reason;
            r.contentType = c.contentType;
            r.body = c.body;
            return r;
        });
        const Outcome outcome = fetch(server.baseUrl() + "/x");
        EXPECT_EQ(outcome.succeeded, c.succeeds) << outcome.error.toStdString();
        EXPECT_EQ(outcome.json.has_value(), c.hasJson);
        if (!c.succeeds) {
            EXPECT_TRUE(outcome.error.startsWith(c.error)) << outcome.error.toStdString();
            EXPECT_EQ(outcome.cause, c.cause);
        }
    }
}

TEST(HttpJsonClient, DecodesTheNamedCharset) {
    ScriptedHttpServer server([](const auto&) {
        // The single byte E9 is é in ISO-8859-1 but not valid UTF-8 in this place, so the text
        // comes out right only if the charset in the header is used.
        auto r = ScriptedHttpServer::json("{\"t\":\"caf\xE9\"}");
        r.contentType = "application/json; charset=ISO-8859-1";
        return r;
    });
    const Outcome outcome = fetch(server.baseUrl() + "/x");
    ASSERT_TRUE(outcome.succeeded) << outcome.error.toStdString();
    EXPECT_EQ(outcome.json->toObject().value("t").toString(), QString::fromUtf8("caf\xC3\xA9"));
}

TEST(HttpJsonClient, FollowsRedirects) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& request) {
        if (request.path() == "/old") {
            ScriptedHttpServer::Response r;
            r.status = 302;
            r.reason = "Found";
            r.contentType = "text/html";
            // The Location has no host, so the client must resolve it against the URL it asked
            // for.
            r.extraHeaders.append(qMakePair(QByteArray("Location"), QByteArray("/new?x=1")));
            return r;
        }
        return ScriptedHttpServer::json(R"({"moved":true})");
    });
    const Outcome outcome = fetch(server.baseUrl() + "/old");
    ASSERT_TRUE(outcome.succeeded) << outcome.error.toStdString();
    EXPECT_TRUE(outcome.json->toObject().value("moved").toBool());
    // The last request is the one made after the redirect, with the query from Location kept.
    EXPECT_EQ(server.requests().last().target, "/new?x=1");
}

// The bound is inclusive. The body is 11 + 1000 + 2 = 1013 bytes, so a bound of 1013 succeeds and
// 1012 fails; 16 is passed long before the end.
TEST(HttpJsonClient, AnAnswerIsReadToItsBound) {
    const QByteArray body = R"({"padded":")" + QByteArray(1000, 'x') + R"("})";
    ScriptedHttpServer server([&](const auto&) { return ScriptedHttpServer::json(body); });
    struct Case {
        qsizetype bound;
        bool succeeds;
    };
    for (const Case c : {Case{body.size(), true}, Case{body.size() - 1, false}, Case{16, false}}) {
        SCOPED_TRACE(c.bound);
        const Outcome outcome = fetch(server.baseUrl() + "/x", std::nullopt, c.bound);
        EXPECT_EQ(outcome.succeeded, c.succeeds) << outcome.error.toStdString();
        if (!c.succeeds) {
            EXPECT_EQ(outcome.error,
                      QStringLiteral("Request failed: the answer is larger than %1 bytes").arg(c.bound));
        }
    }
}

// An endless answer, and one that announces more than the bound and trickles: both fail, and the
// client stops reading (the server sees it leave) instead of taking the rest in.
TEST(HttpJsonClient, AnOversizedAnswerIsCutWithoutReadingTheRest) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto endless = Resource::pattern(0, "application/json");
    endless.source = BodySource::kPatternForever;
    endless.framing = BodyFraming::kCloseDelimited;
    server.add("/endless", endless);
    // Announces 100 MiB, which is 400 times the bound of 256 KiB used below.
    auto announced = Resource::pattern(100 << 20, "application/json");
    announced.pacing = Pacing{0, 2000};
    server.add("/announced", announced);

    constexpr qsizetype kBound = 256 << 10;
    struct Case {
        const char* path;
        uint64_t mostBytesSent; // what may sit in the socket buffers besides what was read
    };
    // The limit for the announced answer, 64 KiB, is below the 256 KiB bound. The client therefore
    // has to give up on the announced length; counting bytes up to the bound would let too many be
    // sent. The endless answer announces no length, so it can only be cut by counting, and it gets
    // a wider limit.
    for (const Case c : {Case{"/endless", 8u << 20}, Case{"/announced", 64u << 10}}) {
        SCOPED_TRACE(c.path);
        const Outcome outcome = fetch(QString::fromStdString(server.url(c.path)), std::nullopt, kBound);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.error,
                  QStringLiteral("Request failed: the answer is larger than %1 bytes").arg(kBound));
        // The server may notice the closed connection later than fetch returns, so its records are
        // read only once the responses have ended.
        ASSERT_TRUE(server.waitForResponsesToEnd(std::chrono::seconds(10)));
        const auto requests = server.requestsFor(c.path);
        ASSERT_EQ(requests.size(), 1u);
        // The server must see the client leave; an answer sent to its end would mean that the rest
        // was taken in.
        EXPECT_EQ(requests[0].end, ResponseEnd::kClientGone);
        EXPECT_LT(requests[0].bodyBytesSent, c.mostBytesSent);
        std::printf("[ measured ] %s: %llu body bytes sent before the client left\n", c.path,
                    static_cast<unsigned long long>(requests[0].bodyBytesSent));
    }
}

TEST(HttpJsonClient, NoServerIsAFailure) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const Outcome outcome = fetch(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_TRUE(outcome.error.startsWith("Request failed: ")) << outcome.error.toStdString();
    EXPECT_EQ(outcome.cause, "connection refused");
}

} // namespace
} // namespace ondabar::test
