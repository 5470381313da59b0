// The play loop through the real engine into the null output: the scripted service hands out
// short synthesized MP3s and serves them itself over HTTP; the controller plays them one after
// another.

#include "station/DemoLibrary.h"
#include "tests/app/AppFixture.h"
#include "tests/app/RecordingPlayer.h"

#include <QFile>

#include <algorithm>
#include <filesystem>

#include <cstdlib>

namespace ondabar::test {
namespace {

// Songs lie in one flat folder and are reached through answer(), while the song handler set in
// SetUp names them by channel and count. Because the order of answers is fixed, a test can predict
// which file plays next.
class PlayLoop : public AppFixture {
protected:
    void SetUp() override {
        // Short synthesized songs, renamed c<channel>-s<song>.mp3.
        station::DemoOptions demo;
        demo.channelCount = 2;
        demo.songsPerChannel = 4;
        demo.minSongSeconds = 1;
        demo.maxSongSeconds = 2;
        std::string error;
        ASSERT_TRUE(station::generateDemoLibrary(songs.path() / "library", demo, &error)) << error;
        std::vector<std::filesystem::path> channels;
        for (const auto& entry : std::filesystem::directory_iterator(songs.path() / "library")) {
            if (entry.is_directory()) {
                channels.push_back(entry.path());
            }
        }
        // directory_iterator promises no order, so sorting fixes which folder becomes channel 1;
        // the same holds for the songs below.
        std::sort(channels.begin(), channels.end());
        ASSERT_EQ(channels.size(), 2u);
        for (size_t c = 0; c < channels.size(); ++c) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(channels[c])) {
                if (entry.path().extension() == ".mp3") {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            ASSERT_EQ(files.size(), 4u);
            for (size_t k = 0; k < files.size(); ++k) {
                // Numbers in the names start at 1 while the indexes start at 0: channels[1] and
                // files[2] become c2-s3.mp3.
                std::filesystem::copy_file(files[k], songs.path() / ("c" + std::to_string(c + 1) + "-s" +
                                                                     std::to_string(k + 1) + ".mp3"));
            }
        }
        ::setenv("ONDABAR_AUDIO_OUTPUT", "null", 1);
        // Channel n's k-th answer is its song k (cycling).
        songAnswer = [this](const ScriptedHttpServer::Request& request) {
            const QString channel = channelOf(request);
            // QMap creates a missing entry as 0, so the first answer for a channel has k = 1.
            const int k = ++answers[channel];
            // The file number wraps while the title keeps counting: k = 4 gives s4, k = 5 gives s1
            // again with the title "5".
            const QString url =
                server.baseUrl() + QStringLiteral("/audio/c%1-s%2.mp3").arg(channel).arg((k - 1) % 4 + 1);
            QJsonObject song{{"url", url},
                             {"picture", ""},
                             {"artist", "Channel " + channel},
                             {"title", QString::number(k)}};
            return ScriptedHttpServer::json(
                QJsonDocument(QJsonObject{{"song", QJsonArray{song}}}).toJson(QJsonDocument::Compact));
        };
    }
    // The environment belongs to the whole process, so the variable is removed before later tests
    // run.
    void TearDown() override { ::unsetenv("ONDABAR_AUDIO_OUTPUT"); }

    // Takes over the paths under /audio/ and leaves the rest to the base fixture. A file that
    // cannot be opened becomes a 404, so the engine sees an ordinary HTTP failure.
    ScriptedHttpServer::Response answer(const ScriptedHttpServer::Request& request) override {
        if (!request.path().startsWith("/audio/")) {
            return AppFixture::answer(request);
        }
        // mid(7) drops the seven characters of "/audio/", so "/audio/c1-s2.mp3" becomes
        // "c1-s2.mp3" in the songs folder.
        QFile file(QString::fromStdString((songs.path() / request.path().mid(7).toStdString()).string()));
        if (!file.open(QIODevice::ReadOnly)) {
            return ScriptedHttpServer::json("{}", 404, "Not Found");
        }
        ScriptedHttpServer::Response song;
        song.contentType = "audio/mpeg";
        song.body = file.readAll();
        return song;
    }

    // The caller shares the player with the launch, so a test can read what was handed over while
    // the songs are playing.
    std::shared_ptr<RecordingPlayer> launchWithEngine() {
        auto recording = std::make_shared<RecordingPlayer>();
        launchWithoutBus(server.baseUrl(), recording);
        return recording;
    }

    std::string joinedLog() const {
        std::string all;
        for (const auto& line : log.lines()) {
            all += line + "\n";
        }
        return all;
    }
    // Takes the text after the last slash. Without a slash rfind gives npos, npos + 1 wraps to 0,
    // and the whole string is returned.
    static std::string songOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }

    TemporaryFolder songs;
    QMap<QString, int> answers;
};

TEST_F(PlayLoop, SongsFollowOneAnotherThroughTheEngine) {
    auto recording = launchWithEngine();
    ASSERT_TRUE(waitUntil([&] { return DefConfig::sharedInstance().getUrl().has_value(); }));
    delegate->play();
    // Each start fetches the following song; each fall from Playing to Buffering plays it.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::vector<std::string> distinct;
            for (const auto& url : recording->played) {
                if (distinct.empty() || distinct.back() != url) {
                    distinct.push_back(url);
                }
            }
            return distinct.size() >= 4;
        },
        60000))
        << "played " << recording->played.size() << " hand-overs; log:\n"
        << joinedLog();
    std::vector<std::string> order;
    for (const auto& url : recording->played) {
        if (order.empty() || order.back() != songOf(url)) {
            order.push_back(songOf(url));
        }
    }
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
              (std::vector<std::string>{"c1-s1.mp3", "c1-s2.mp3", "c1-s3.mp3", "c1-s4.mp3"}));
    EXPECT_GE(log.countEqual("didStartPlayingQueueItemId"), 3u);
    int fallsFromPlaying = 0;
    for (const auto& line : log.lines()) {
        fallsFromPlaying += line.rfind("stateChanged:3 to ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(fallsFromPlaying, 3);
    EXPECT_EQ(log.countEqual("unexpectedError:5"), 0u);
    EXPECT_EQ(delegate->playMenuItem->title(), "Pause");

    // A channel switch starts the new channel's song as soon as the answer arrives.
    MenuItem* second = channelItem("Due");
    ASSERT_NE(second, nullptr);
    second->trigger();
    ASSERT_TRUE(waitUntil([&] { return songOf(recording->played.back()).rfind("c2-", 0) == 0; }, 10000));
    const auto firstOfChannel2 =
        std::find_if(recording->played.begin(), recording->played.end(),
                     [](const std::string& url) { return songOf(url).rfind("c2-", 0) == 0; });
    // The choice's request and those from the starts of songs may be in flight together; whichever
    // answer arrives first starts, so any of channel 2's songs may be the first one heard.
    EXPECT_TRUE(songOf(*firstOfChannel2).rfind("c2-s", 0) == 0) << songOf(*firstOfChannel2);
    ASSERT_TRUE(waitUntil([&] { return recording->state() == RPLAudioPlayerState::Playing; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return delegate->status().kind == ClientStatus::Kind::Playing; }));
    EXPECT_TRUE(delegate->infoMenuItem->title().startsWith("Channel 2 - ["))
        << delegate->infoMenuItem->title().toStdString();
    delegate.reset();
}

} // namespace
} // namespace ondabar::test
