// The client's one status as every view shows it: the song line while a connection is in progress
// or something fails, the status view's form and text, and the MPRIS playback status.

#include "tests/app/AppFixture.h"
#include "tests/common/Loopback.h"

namespace ondabar::test {
namespace {

using Kind = ClientStatus::Kind;

// A status view that keeps what it was told (the tray's and the terminal's are tested apart).
class RecordingStatusView : public StatusView {
public:
    bool show() override { return true; }
    void showMessage(const QString&, const QString& message) override { messages << message; }
    void setStatus(StatusIcon form, const QString& status) override {
        icon = form;
        text = status;
    }
    StatusIcon icon = StatusIcon::Idle;
    QString text;
    QStringList messages;
};

class Status : public AppFixture {
protected:
    Status() {
        extraOptions.makeStatusItem = [this](std::shared_ptr<Menu>) {
            auto recording = std::make_unique<RecordingStatusView>();
            view = recording.get();
            return recording;
        };
    }
    QString songLine() const { return delegate->infoMenuItem->title(); }
    QString playbackStatus() const { return delegate->keyTap->playbackStatus(); }
    RPLQueueItemId playing() const { return RPLQueueItemId(player->played.back()); }
    // Launched, the first song fetched, then handed to the player.
    void launchAndPlay() {
        launch(false);
        ASSERT_TRUE(waitForSavedSong(1));
        delegate->play();
        ASSERT_EQ(player->played.size(), 1u);
    }

    RecordingStatusView* view = nullptr;
};

TEST(ClientStatusText, EachStatusInASentence) {
    struct Case {
        ClientStatus status;
        QString text;
        StatusIcon icon;
        QString playback;
        bool takesSongLinePlace;
    };
    const QString song = "Nova Brass - [Morning Tide]";
    const Case cases[] = {
        {ClientStatus::idle(), "Idle: " + song, StatusIcon::Idle, "Stopped", false},
        {ClientStatus::connecting("Dead Station"), "Connecting to Dead Station...", StatusIcon::Playing,
         "Playing", true},
        {ClientStatus::connecting("the radio service", false), "Connecting to the radio service...",
         StatusIcon::Idle, "Stopped", true},
        {ClientStatus::of(Kind::Buffering), "Buffering: " + song, StatusIcon::Playing, "Playing", false},
        {ClientStatus::of(Kind::Playing), "Playing: " + song, StatusIcon::Playing, "Playing", false},
        {ClientStatus::of(Kind::Paused), "Paused: " + song, StatusIcon::Idle, "Paused", false},
        {ClientStatus::failed("Dead Station", "connection refused", true),
         "Dead Station: connection refused - retrying", StatusIcon::Problem, "Stopped", true},
        {ClientStatus::failed("Uno", "not found (HTTP 404)", false, true),
         "Uno: not found (HTTP 404) - skipped", StatusIcon::Problem, "Stopped", true},
        {ClientStatus::failed({}, "cannot reach the radio service: connection refused"),
         "cannot reach the radio service: connection refused", StatusIcon::Problem, "Stopped", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(c.status.text(song), c.text);
        EXPECT_EQ(c.status.icon(), c.icon);
        EXPECT_EQ(c.status.playbackStatus(), c.playback);
        EXPECT_EQ(c.status.takesSongLinePlace(), c.takesSongLinePlace);
    }
    EXPECT_EQ(ClientStatus::idle().text({}), "Idle");
}

TEST_F(Status, FollowsTheSongFromConnectingToPlayingAndPaused) {
    launch(false);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(songLine(), "Connecting to the radio service...");
    EXPECT_EQ(view->icon, StatusIcon::Idle);
    ASSERT_TRUE(waitForSavedSong(1));
    EXPECT_EQ(songLine(), "Press Play");
    EXPECT_EQ(view->text, "Idle");

    delegate->play();
    EXPECT_EQ(songLine(), "Connecting to Uno...");
    EXPECT_EQ(view->icon, StatusIcon::Playing);
    EXPECT_EQ(view->text, "Connecting to Uno...");
    EXPECT_EQ(playbackStatus(), "Playing");

    audioStarts();
    EXPECT_EQ(songLine(), "Artist 1-1 - [Title 1-1]");
    EXPECT_EQ(view->text, "Playing: Artist 1-1 - [Title 1-1]");

    delegate->play(); // pause
    EXPECT_EQ(view->icon, StatusIcon::Idle);
    EXPECT_EQ(view->text, "Paused: Artist 1-1 - [Title 1-1]");
    EXPECT_EQ(playbackStatus(), "Paused");
    EXPECT_EQ(songLine(), "Artist 1-1 - [Title 1-1]");
    player->currentState = RPLAudioPlayerState::Paused;
    delegate->play(); // resume
    EXPECT_EQ(view->icon, StatusIcon::Playing);
    EXPECT_EQ(playbackStatus(), "Playing");
}

TEST_F(Status, ARetriedConnectionSaysWhyAndLongSilenceSaysSo) {
    extraOptions.noAudioSeconds = 1;
    launchAndPlay();
    delegate->connectionRetrying(playing(), "connection refused");
    EXPECT_EQ(songLine(), "Uno: connection refused - retrying");
    EXPECT_EQ(view->icon, StatusIcon::Problem);
    EXPECT_EQ(playbackStatus(), "Stopped");
    // A song the player no longer plays says nothing.
    delegate->connectionRetrying(RPLQueueItemId("http://127.0.0.1:9/other.mp3"), "host not found");
    EXPECT_EQ(songLine(), "Uno: connection refused - retrying");

    ASSERT_TRUE(
        waitUntil([&] { return songLine() == "Uno: connection refused, no audio for 1 s - retrying"; }));
    EXPECT_EQ(player->played.size(), 1u); // the player keeps trying; nothing else is played
    audioStarts();
    EXPECT_EQ(songLine(), "Artist 1-1 - [Title 1-1]");
    EXPECT_EQ(view->icon, StatusIcon::Playing);

    // Without a reason from the player, the silence alone.
    delegate->next();
    ASSERT_TRUE(waitUntil([&] { return songLine() == "Uno: no audio for 1 s - retrying"; }));
}

TEST_F(Status, ASongThePlayerGivesUpOnIsShownThenPassedOver) {
    extraOptions.skipDelayMs = 50;
    launchAndPlay();
    ASSERT_TRUE(waitForSavedSong(1));
    for (int skip = 1; skip <= AppDelegate::kMostSkipsInARow; ++skip) {
        SCOPED_TRACE(skip);
        delegate->itemFailed(playing(), "not found (HTTP 404)", true);
        EXPECT_EQ(songLine(), "Uno: not found (HTTP 404) - skipped");
        EXPECT_EQ(view->icon, StatusIcon::Problem);
        // Another song is asked for and handed over.
        ASSERT_TRUE(waitUntil([&] { return player->played.size() == static_cast<size_t>(skip) + 1; }));
        EXPECT_NE(player->played.back(), player->played.at(player->played.size() - 2));
        EXPECT_EQ(songLine(), "Connecting to Uno...");
    }
    // Then it stops passing over: the failure stays, until the user asks again.
    const size_t handedOver = player->played.size();
    delegate->unexpectedError(nullptr, RPLAudioPlayerErrorCode::StreamParseFailed);
    EXPECT_EQ(songLine(), "Uno: no audio in this stream");
    spinFor(200);
    EXPECT_EQ(player->played.size(), handedOver);
    delegate->nextMenuItem->trigger();
    ASSERT_TRUE(waitUntil([&] { return player->played.size() == handedOver + 1; }));
    EXPECT_EQ(songLine(), "Connecting to Uno...");
    EXPECT_EQ(log.countEqual("The song cannot be played (not found (HTTP 404)); passing it over"),
              static_cast<size_t>(AppDelegate::kMostSkipsInARow));

    // A failure that is not final is a retry.
    delegate->itemFailed(playing(), "connection refused", false);
    EXPECT_EQ(songLine(), "Uno: connection refused - retrying");
}

// The player's own events: a failure it names (then its error code, which adds nothing), and the
// connection of the playing item.
TEST_F(Status, ThePlayersFailuresAndConnectionReachTheStatusOnce) {
    extraOptions.skipDelayMs = 50;
    launchAndPlay();
    delegate->connectionStatusChanged(nullptr, playing(),
                                      {RPLConnectionState::Retrying, "connection refused", 1, 0});
    EXPECT_EQ(songLine(), "Uno: connection refused - retrying");
    delegate->connectionStatusChanged(nullptr, playing(), {RPLConnectionState::WaitingForNetwork, "", 0, 0});
    EXPECT_EQ(songLine(), "Uno: no network - retrying");
    delegate->connectionStatusChanged(nullptr, playing(), {RPLConnectionState::Receiving, "", 0, 0});
    EXPECT_EQ(songLine(), "Connecting to Uno...");

    RPLQueueItemFailure failure;
    failure.item = player->played.back();
    failure.reason = "HTTP 404 Not Found";
    failure.isFinal = true;
    delegate->didFailQueueItemId(nullptr, playing(), failure);
    delegate->unexpectedError(nullptr, RPLAudioPlayerErrorCode::DataSourceError);
    EXPECT_EQ(songLine(), "Uno: HTTP 404 Not Found - skipped");
    ASSERT_TRUE(waitUntil([&] { return player->played.size() == 2; }));
    spinFor(200);
    EXPECT_EQ(player->played.size(), 2u) << "passed over once";
}

TEST_F(Status, AnUnreachableServiceIsShownWithItsReason) {
    launchWithoutBus(QString::fromStdString(testing::refusedUrl("")));
    ASSERT_TRUE(waitUntil([&] {
        return delegate->infoMenuItem->title() == "cannot reach the radio service: connection refused";
    }));
    EXPECT_EQ(delegate->status().icon(), StatusIcon::Problem);
}

} // namespace
} // namespace ondabar::test
