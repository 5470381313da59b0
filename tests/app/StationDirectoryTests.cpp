// The station directory client: what is taken of an answer (broken stations hidden, local files and
// other schemes refused, at most 50), the base URL preference, and searches against a local server
// that answers in the directory's shape, also with an answer of 50 MB; `ondabar --find` end to end.

#include "app/StationDirectory.h"
#include "tests/app/AppTestSupport.h"
#include "tests/common/Process.h"
#include "tests/support/HttpFaultServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fstream>

namespace ondabar::test {
namespace {

QJsonObject record(const QString& name, const QString& url, int lastCheckOk = 1) {
    return QJsonObject{{"changeuuid", "x"},
                       {"name", name},
                       {"url", url},
                       {"url_resolved", url},
                       {"codec", "MP3"},
                       {"bitrate", 128},
                       {"tags", "jazz,swing,,big band"},
                       {"countrycode", "de"},
                       {"favicon", "https://radio.example/icon.png"},
                       {"lastcheckok", lastCheckOk}};
}

std::string answerOf(const QJsonArray& records) {
    return QJsonDocument(records).toJson(QJsonDocument::Compact).toStdString();
}

TEST(StationDirectory, AnswersAreReadAsUntrustedInput) {
    QJsonArray records;
    records << record("Swing FM", "http://swing.example/live")
            << record("Broken FM", "http://broken.example/live", 0) << record("Local", "file:///etc/passwd")
            << record("Ftp", "ftp://x/live") << record("", "http://noname.example/")
            << record(QString::fromUtf8("Tab\tand\u202Eturn \x01 FM"), "https://ctl.example/a");
    QJsonObject noFavicon = record("Plain", "http://plain.example/");
    noFavicon["favicon"] = "file:///home/me/x.png";
    noFavicon["bitrate"] = "fast";
    records << noFavicon;
    const auto read = directory::stationsFromAnswer(QJsonValue(records));
    ASSERT_TRUE(std::holds_alternative<directory::Results>(read));
    const auto& results = std::get<directory::Results>(read);
    ASSERT_EQ(results.stations.size(), 3);
    EXPECT_EQ(results.hiddenBroken, 1);
    EXPECT_EQ(results.refused, 3);
    const directory::Station& swing = results.stations[0];
    EXPECT_EQ(swing.name, "Swing FM");
    EXPECT_EQ(swing.url, "http://swing.example/live");
    EXPECT_EQ(swing.tags, (QStringList{"jazz", "swing", "big band"}));
    EXPECT_EQ(swing.countryCode, "DE");
    EXPECT_EQ(directory::describe(swing), "Swing FM (MP3, 128 kbps, DE; jazz, swing, big band)");
    EXPECT_EQ(results.stations[1].name, "Tab and turn FM") << "control and format characters are blanks";
    EXPECT_TRUE(results.stations[2].favicon.isEmpty());
    EXPECT_EQ(results.stations[2].bitrateKbps, 0);

    QJsonArray many;
    for (int i = 0; i < 80; ++i)
        many << record(QStringLiteral("S%1").arg(i), QStringLiteral("http://s%1.example/").arg(i));
    EXPECT_EQ(std::get<directory::Results>(directory::stationsFromAnswer(QJsonValue(many))).stations.size(),
              directory::kMaximumResults);
    EXPECT_TRUE(std::holds_alternative<QString>(directory::stationsFromAnswer(QJsonValue(QJsonObject{}))));
    EXPECT_TRUE(std::holds_alternative<QString>(directory::stationsFromAnswer(std::nullopt)));
}

TEST(StationDirectory, TheBaseUrlIsAnHttpOrHttpsAddress) {
    QString reason;
    EXPECT_EQ(directory::usableBaseUrl("https://dir.example/", &reason), "https://dir.example");
    EXPECT_EQ(directory::usableBaseUrl(directory::defaultBaseUrl(), &reason), directory::defaultBaseUrl());
    for (const char* bad :
         {"file:///srv/dir", "ftp://dir.example", "dir.example", "http://", "http://h/?q=1"}) {
        EXPECT_FALSE(directory::usableBaseUrl(bad, &reason)) << bad;
        EXPECT_TRUE(reason.contains("stationDirectoryBaseURL")) << reason.toStdString();
    }
}

struct Search {
    bool done = false;
    std::optional<directory::Results> results;
    QString error;
};

Search searchAt(const std::string& base, const directory::Query& query) {
    auto outcome = std::make_shared<Search>();
    directory::search(
        QString::fromStdString(base), query,
        [outcome](const directory::Results& results) {
            outcome->done = true;
            outcome->results = results;
        },
        [outcome](const QString& error) {
            outcome->done = true;
            outcome->error = error;
        });
    EXPECT_TRUE(waitUntil([&] { return outcome->done; }, 30000));
    return *outcome;
}

TEST(StationDirectory, SearchesByNameTagAndCountry) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    QJsonArray records;
    records << record("Swing FM", "http://swing.example/live") << record("Dead", "http://dead.example/", 0);
    server.add("/json/stations/search", Resource::file(answerOf(records), "application/json"));
    const Search found = searchAt(server.baseUrl(), {"swing", "jazz", "DE"});
    ASSERT_TRUE(found.results) << found.error.toStdString();
    ASSERT_EQ(found.results->stations.size(), 1);
    EXPECT_EQ(found.results->hiddenBroken, 1);
    const auto requests = server.requestsFor("/json/stations/search");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/json/stations/search?countrycode=DE&hidebroken=true&limit=50&name=swing"
                                  "&order=clickcount&reverse=true&tag=jazz");
}

TEST(StationDirectory, AnAnswerOf50MegabytesIsRefusedWithoutReadingIt) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    constexpr uint64_t k50MB = 50ull << 20;
    server.add("/json/stations/search", Resource::pattern(k50MB, "application/json"));
    Resource chunked = Resource::pattern(k50MB, "application/json");
    chunked.framing = BodyFraming::kChunked;
    server.add("/chunked/json/stations/search", chunked);
    for (const std::string& base : {server.baseUrl(), server.url("/chunked")}) {
        SCOPED_TRACE(base);
        const Search refused = searchAt(base, {"anything", {}, {}});
        EXPECT_FALSE(refused.results);
        EXPECT_TRUE(refused.error.contains("too large")) << refused.error.toStdString();
    }
    ASSERT_TRUE(server.waitUntil(
        [](const std::vector<RecordedRequest>& requests) {
            return requests.size() == 2 && requests[0].end != ResponseEnd::kPending &&
                   requests[1].end != ResponseEnd::kPending;
        },
        std::chrono::seconds(30)));
    for (const auto& request : server.requests())
        EXPECT_LT(request.bodyBytesSent, 16ull << 20) << request.target << ": the transfer was cut";
}

TEST(StationDirectory, FindPrintsTheStationsFromThePreferredDirectory) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    QJsonArray records;
    records << record("Swing FM", "http://swing.example/live") << record("Dead FM", "http://dead.example/", 0)
            << record("Late Jazz", "https://late.example/stream");
    server.add("/json/stations/search", Resource::file(answerOf(records), "application/json"));
    TemporaryFolder home;
    std::filesystem::create_directories(home / "ondabar");
    std::ofstream(home / "ondabar" / "preferences.json")
        << R"({"stationDirectoryBaseURL": ")" << server.baseUrl() << R"("})";
    const auto found = testing::runProcess({ONDABAR_APP_BINARY, "--find", "jazz"},
                                           {{"XDG_CONFIG_HOME", home.path().string()}});
    EXPECT_EQ(found.exitStatus, 0) << found.err;
    EXPECT_EQ(found.out, " 1. Swing FM (MP3, 128 kbps, DE; jazz, swing, big band)\n"
                         "    http://swing.example/live\n"
                         " 2. Late Jazz (MP3, 128 kbps, DE; jazz, swing, big band)\n"
                         "    https://late.example/stream\n"
                         "(1 more not shown: the directory found them broken)\n");

    // A directory preference that names a local file is refused, and nothing is read.
    std::ofstream(home / "ondabar" / "preferences.json") << R"({"stationDirectoryBaseURL": "file:///etc"})";
    const auto refused = testing::runProcess({ONDABAR_APP_BINARY, "--find", "jazz"},
                                             {{"XDG_CONFIG_HOME", home.path().string()}});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("must be an http or https URL"), std::string::npos) << refused.err;
}

} // namespace
} // namespace ondabar::test
