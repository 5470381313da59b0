// A radio service that cannot be trusted: its song URLs are taken only when they name web
// resources, its answers are read to a bound, and its channel list is kept to a bound.

#include "app/RadioService.h"
#include "app/platform/UserDefaults.h"
#include "tests/app/AppFixture.h"

#include <fstream>

namespace ondabar::test {
namespace {

// Only the URL varies. The artist differs from that of the song already saved, so a refused answer
// that was stored in part would show.
QByteArray songAnswerWithUrl(const QString& url) {
    return QJsonDocument(QJsonObject{{"song", QJsonArray{QJsonObject{{"url", url},
                                                                     {"picture", "http://127.0.0.1:9/p.png"},
                                                                     {"artist", "Someone"},
                                                                     {"title", "Something"}}}}})
        .toJson(QJsonDocument::Compact);
}

// `json` followed by blanks up to `size` bytes (still the same JSON).
QByteArray paddedTo(QByteArray json, qsizetype size) {
    // Expects size to be no smaller than the JSON itself. Blanks after the closing brace are
    // legal, so a padded answer differs from the plain one in length alone.
    json.append(QByteArray(size - json.size(), ' '));
    return json;
}

const std::string kSavedNotWeb =
    "Next: the saved song is not an http or https URL; asking the radio service for another";
const std::string kUnavailable = "Error: Request failed: Service Unavailable (503)";
const std::string kNotWeb =
    "Error: the next-song answer names a song that is not an http or https URL; keeping the saved one";

// Sends one answer for each URL and checks the log, the saved song and the player together, so a
// refusal must leave no trace beyond its one line.
TEST_F(AppFixture, OnlyHttpAndHttpsSongUrlsAreTaken) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    const QString saved = *DefConfig::sharedInstance().getUrl();
    struct Case {
        const char* url;
        bool taken;
    };
    // The accepted URLs stand last on purpose: they replace the saved song, and every refused row
    // is compared with the song saved at the start.
    const Case cases[] = {
        {"file:///etc/passwd", false},
        {"file:///home/user/Music/song.mp3", false},
        {"FILE:///dev/zero", false},
        {"file:/proc/self/environ", false},
        {"ftp://127.0.0.1/song.mp3", false},
        {"data:audio/mpeg;base64,SUQzBAAAAAAAAA==", false},
        {"javascript:alert(1)", false},
        {"/audio/song.mp3", false},                // no scheme
        {"127.0.0.1:9/audio/song.mp3", false},     // no scheme either
        {"//127.0.0.1:9/audio/song.mp3", false},   // scheme-relative
        {"http:///audio/song.mp3", false},         // no host
        {"http://127.0.0.1:9/a b\x7f.mp3", false}, // not a URL
        {"http://127.0.0.1:9/audio/song.mp3", true},
        {"HTTPS://radio.example/audio/song.mp3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const QString url = QString::fromUtf8(c.url);
        // The URL is captured by value because the handler stays installed after this pass of the
        // loop has ended.
        songAnswer = [url](const auto&) { return ScriptedHttpServer::json(songAnswerWithUrl(url)); };
        // With needNext set, an accepted answer is played as soon as it arrives and clears the
        // flag. A refused one must leave it set, so it is set anew for each row.
        delegate->needNext = true;
        player->played.clear();
        const size_t before = log.lines().size();
        delegate->getNext();
        if (c.taken) {
            // The URL is saved as the service wrote it: the row with "HTTPS" in capitals must come
            // back unchanged.
            ASSERT_TRUE(waitUntil([&] { return DefConfig::sharedInstance().getUrl() == url; }));
            EXPECT_EQ(player->played, std::vector<std::string>{url.toStdString()});
            EXPECT_FALSE(delegate->needNext);
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return log.lines().size() > before; }));
        // The first new line has arrived; the spin leaves room for a second one, which the exact
        // comparison below would catch.
        spinFor(50);
        const auto lines = log.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
                  std::vector<std::string>{kNotWeb});
        EXPECT_EQ(DefConfig::sharedInstance().getUrl(), saved);
        EXPECT_EQ(DefConfig::sharedInstance().getArtist(), "Artist 1-1");
        EXPECT_TRUE(delegate->needNext) << "a refused song is an unusable answer";
        EXPECT_TRUE(player->played.empty());
    }
}

// A preferences file written by an older version may hold a song that no answer could bring
// now: `next` refuses it the same way, with one line, and asks the service for another, until the
// service names a web song.
TEST_F(AppFixture, ASavedSongThatIsNotAWebUrlIsNeverPlayed) {
    songAnswer = [](const auto&) { return ScriptedHttpServer::json("", 503, "Service Unavailable"); };
    const char* saved[] = {"file:///home/user/Music/old.mp3", "FILE:///dev/zero", "ftp://127.0.0.1/a.mp3",
                           "/audio/song.mp3"};
    for (const char* url : saved) {
        SCOPED_TRACE(url);
        {
            std::ofstream file(preferences.file(), std::ios::trunc);
            file << QJsonDocument(QJsonObject{{"channels",
                                               QJsonArray{QJsonObject{{"channel_id", "1"}, {"name", "Uno"}}}},
                                              {"hz", "1"},
                                              {"playUrl", url},
                                              {"artist", "Old"},
                                              {"title", "Song"}})
                        .toJson()
                        .toStdString();
        }
        DefConfig::sharedInstance().setDefaults(std::make_shared<UserDefaults>(preferences.file()));
        const size_t failures = log.countEqual(kUnavailable);
        launch();
        // No playable song is saved, so the launch asks for one (in vain).
        EXPECT_EQ(delegate->infoMenuItem->title(), "Press Play");
        ASSERT_TRUE(waitUntil([&] { return log.countEqual(kUnavailable) == failures + 1; }));
        const size_t refusals = log.countEqual(kSavedNotWeb);
        delegate->play();
        delegate->onMediaKeyEvent(nullptr, SystemDefinedEvent::mediaKey(SystemDefinedEvent::kKeyFast));
        ASSERT_TRUE(waitUntil([&] { return log.countEqual(kUnavailable) == failures + 3; }));
        EXPECT_TRUE(player->played.empty());
        EXPECT_EQ(log.countEqual(kSavedNotWeb), refusals + 2);
        EXPECT_EQ(delegate->playMenuItem->title(), "Play");
        EXPECT_EQ(delegate->infoMenuItem->title(),
                  "the radio service failed: service unavailable (HTTP 503)");
        EXPECT_EQ(DefConfig::sharedInstance().getUrl(), QString::fromUtf8(url));
        delegate.reset();
    }
    // Once the service names a web song, that one plays.
    songAnswer = nullptr;
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    delegate->play();
    EXPECT_EQ(player->played, std::vector<std::string>{"http://127.0.0.1:9/audio/1-1.mp3"});
}

// A picture is shown by the desktop (the MPRIS art URL): only a web resource, like a song; any
// other is dropped with one log line and the song stays.
TEST_F(AppFixture, PicturesAreWebResourcesOnly) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    const char* pictures[] = {"file:///etc/shadow", "FILE:///etc/passwd", "ftp://127.0.0.1/p.png",
                              "data:image/png;base64,AAAA", "/p.png"};
    for (const char* picture : pictures) {
        SCOPED_TRACE(picture);
        songAnswer = [picture](const auto&) {
            return ScriptedHttpServer::json(
                QJsonDocument(
                    QJsonObject{{"song", QJsonArray{QJsonObject{{"url", "http://127.0.0.1:9/audio/x.mp3"},
                                                                {"picture", picture},
                                                                {"artist", "Someone"},
                                                                {"title", "Something"}}}}})
                    .toJson(QJsonDocument::Compact));
        };
        const size_t dropped = log.countEqual(
            "Error: the next-song answer names a picture that is not an http or https URL; not kept");
        delegate->getNext();
        ASSERT_TRUE(waitUntil([&] { return DefConfig::sharedInstance().getArtist() == "Someone"; }));
        EXPECT_EQ(DefConfig::sharedInstance().getPicture(), "");
        delegate->next();
        EXPECT_FALSE(delegate->keyTap->metadata().contains("mpris:artUrl"));
        EXPECT_EQ(
            log.countEqual(
                "Error: the next-song answer names a picture that is not an http or https URL; not kept"),
            dropped + 1);
        DefConfig::sharedInstance().putArtist(QStringLiteral("reset"));
    }
    // One saved by an older version is not shown either.
    DefConfig::sharedInstance().putPicture(QStringLiteral("file:///etc/shadow"));
    delegate->next();
    EXPECT_FALSE(delegate->keyTap->metadata().contains("mpris:artUrl"));
    EXPECT_EQ(log.countEqual("Next: the saved picture is not an http or https URL; not shown"), 1u);
    // A web picture is.
    DefConfig::sharedInstance().putPicture(QStringLiteral("https://radio.example/p.png"));
    delegate->next();
    EXPECT_EQ(delegate->keyTap->metadata().value("mpris:artUrl").toString(), "https://radio.example/p.png");
}

TEST(ServiceAnswers, PlayableSongUrls) {
    EXPECT_TRUE(service::isPlayableSongUrl("http://127.0.0.1:4000/audio/a.mp3"));
    // The scheme is matched without regard to case, and an IPv6 address counts as a host.
    EXPECT_TRUE(service::isPlayableSongUrl("hTTp://[::1]/a"));
    EXPECT_FALSE(service::isPlayableSongUrl(""));
    // A host does not help when the scheme is wrong, and in the next line a proper scheme does not
    // help without a host.
    EXPECT_FALSE(service::isPlayableSongUrl("file://127.0.0.1/etc/passwd"));
    EXPECT_FALSE(service::isPlayableSongUrl("https:relative/path"));
}

// Tests both sides of the limit with answers that are valid JSON, so length is the only possible
// reason for the refusal.
TEST_F(AppFixture, ANextSongAnswerIsReadToItsBound) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    const QString url = "http://127.0.0.1:9/audio/bound.mp3";
    // Exactly at the bound: taken.
    songAnswer = [&](const auto&) {
        return ScriptedHttpServer::json(paddedTo(songAnswerWithUrl(url), service::kNextSongMaximumBytes));
    };
    delegate->getNext();
    ASSERT_TRUE(waitUntil([&] { return DefConfig::sharedInstance().getUrl() == url; }));

    // One byte more: the request fails with one line and the saved song stays.
    songAnswer = [&](const auto&) {
        return ScriptedHttpServer::json(paddedTo(songAnswerWithUrl("http://127.0.0.1:9/audio/over.mp3"),
                                                 service::kNextSongMaximumBytes + 1));
    };
    const size_t before = log.lines().size();
    delegate->getNext();
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() > before; }));
    spinFor(50);
    EXPECT_EQ(log.lines().size(), before + 1);
    EXPECT_EQ(log.lines().back(), "Error: Request failed: the answer is larger than 262144 bytes");
    // This is the song from the first half: the oversized answer, though well formed, has not
    // replaced it.
    EXPECT_EQ(DefConfig::sharedInstance().getUrl(), url);
}

TEST_F(AppFixture, AChannelListPastItsBoundIsAFailedRequest) {
    channelsAnswer = [](const auto&) {
        return ScriptedHttpServer::json(paddedTo(defaultChannels(), service::kChannelListMaximumBytes + 1));
    };
    launch();
    ASSERT_TRUE(waitUntil([&] { return log.containsPrefix("Error: "); }));
    // Time for consequences that must not come: a second error line, menu entries or a request for
    // people.
    spinFor(100);
    EXPECT_EQ(log.countEqual("Error: Request failed: the answer is larger than 1048576 bytes"), 1u);
    EXPECT_FALSE(DefConfig::sharedInstance().getChannels().has_value());
    EXPECT_TRUE(channelTitles().isEmpty());
    EXPECT_EQ(peopleRequests(), 0);
    delegate.reset();

    // At the bound the list is taken.
    channelsAnswer = [](const auto&) {
        return ScriptedHttpServer::json(paddedTo(defaultChannels(), service::kChannelListMaximumBytes));
    };
    // The same channels, one byte shorter in total, are now accepted.
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    EXPECT_EQ(channelTitles(), (QStringList{"Uno", "Due", "Tre"}));
}

// Ids count from 1, so id, name and position agree: the last of the first 500 records has the id
// "500".
QJsonArray manyChannels(int count) {
    QJsonArray records;
    for (int i = 1; i <= count; ++i) {
        records.append(
            QJsonObject{{"channel_id", QString::number(i)}, {"name", QStringLiteral("Channel %1").arg(i)}});
    }
    return records;
}

TEST_F(AppFixture, AtMostFiveHundredChannelsAreKeptAndListed) {
    channelsAnswer = [](const auto&) {
        return ScriptedHttpServer::json(
            QJsonDocument(QJsonObject{{"channels", manyChannels(600)}}).toJson(QJsonDocument::Compact));
    };
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    const auto saved = DefConfig::sharedInstance().getChannels();
    ASSERT_TRUE(saved.has_value());
    // 600 records are sent and 500 kept, which leaves the 100 that the log line reports.
    ASSERT_EQ(saved->size(), 500);
    EXPECT_EQ(saved->last().toObject().value("channel_id"), "500");
    EXPECT_EQ(channelTitles().size(), 500);
    EXPECT_EQ(channelTitles().last(), "Channel 500");
    EXPECT_EQ(log.countEqual("Channels: 100 records past the first 500 are not kept"), 1u);
    delegate.reset();

    // A longer list saved by an earlier run is listed to the same bound.
    DefConfig::sharedInstance().putChannels(manyChannels(2000));
    // The list of 2000 was put into the preferences directly, past the check on answers, so this
    // launch shows that the menu applies the bound as well. The titles are read without a wait.
    launch();
    EXPECT_EQ(channelTitles().size(), 500);
}

} // namespace
} // namespace ondabar::test
