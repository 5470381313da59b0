#include "app/OndabarApp.h"
#include "app/platform/MediaKeyWatcher.h"
#include "tests/app/AppFixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonValue>
#include <QKeyEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include <algorithm>

namespace ondabar::test {
namespace {

using Key = SystemDefinedEvent;

bool haveBus() {
    return QDBusConnection::sessionBus().isConnected();
}

// The PropertiesChanged signals of the player interface, as a remote hears them.
class PropertiesLog : public QObject {
    Q_OBJECT
public:
    PropertiesLog() {
        QDBusConnection::sessionBus().connect(
            QString(), MediaKeyWatcher::kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"), this, SLOT(changed(QString, QVariantMap, QStringList)));
    }
    QList<QVariantMap> changes;

public Q_SLOTS:
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&) {
        if (interface == QLatin1String("org.mpris.MediaPlayer2.Player")) {
            changes.append(properties);
        }
    }
};

class MediaKeys : public AppFixture {
protected:
    // The order matters: the controller must exist before it can be registered, and the wait for
    // song 1 comes last so that a test starts with a saved song to play.
    void launchAndWait(bool withBus = true) {
        launch(withBus);
        OndabarApp::setDelegate(delegate);
        ASSERT_TRUE(waitForSavedSong(1));
    }
    // Clears the registration even when a failed ASSERT ended the test early. A derived destructor
    // runs before the members of AppFixture are destroyed, so OndabarApp lets go of the controller
    // first.
    ~MediaKeys() override { OndabarApp::setDelegate({}); }

    // Runs playerctl against the test's bus without blocking the event loop (the player answers on
    // this thread). Returns its standard output, or nullopt when it failed.
    std::optional<QString> playerctl(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("playerctl"), arguments);
        // Polling through waitUntil keeps events flowing on this thread. A blocking
        // waitForFinished here would stall the very player that playerctl is waiting for, and the
        // call could end only by timing out.
        if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
            process.kill();
            // After kill the process still has to be reaped, so that the QProcess is not destroyed
            // while its child is running.
            process.waitForFinished();
            return std::nullopt;
        }
        // A crash and a non-zero exit code both count as failure, so callers only need to test the
        // optional.
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            return std::nullopt;
        }
        // Trimming drops the trailing newline, which lets callers compare the output directly with
        // words such as "Playing".
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
};

// Feeds data words straight into the controller's handler and counts what the player was asked to
// do. No route is involved, so the launch goes without the bus.
TEST_F(MediaKeys, DecodingOfTheDataWord) {
    launchAndWait(false);
    struct Case {
        const char* name;
        int64_t data1;
        int pauses;   // the player is Playing: play/pause pauses
        size_t plays; // fast-forward plays the saved song
    };
    // Of the states tried, only 0x0A acts, and a repeat acts like a first press. Codes 17, 18 and
    // 20 do nothing even when down. The last row sets bits 40 to 46, above the low 32 bits, and
    // must still give one pause.
    const Case cases[] = {
        {"play/pause down", Key::data1For(16, 0x0A), 1, 0},
        {"play/pause repeat", Key::data1For(16, 0x0A, true), 1, 0},
        {"play/pause up", Key::data1For(16, 0x0B), 0, 0},
        {"play/pause other state", Key::data1For(16, 0x0C), 0, 0},
        {"17 down", Key::data1For(17, 0x0A), 0, 0},
        {"18 down", Key::data1For(18, 0x0A), 0, 0},
        {"fast-forward down", Key::data1For(19, 0x0A), 0, 1},
        {"fast-forward repeat", Key::data1For(19, 0x0A, true), 0, 1},
        {"fast-forward up", Key::data1For(19, 0x0B), 0, 0},
        {"rewind down", Key::data1For(20, 0x0A), 0, 0},
        {"high word ignored", (int64_t{0x7F} << 40) | Key::data1For(16, 0x0A), 1, 0},
    };
    for (const auto& c : cases) {
        // A fresh player for each row makes the counters belong to that row alone. The state is
        // set after the assignment, which would otherwise overwrite it.
        SCOPED_TRACE(c.name);
        *player = ScriptedPlayer();
        player->currentState = RPLAudioPlayerState::Playing;
        delegate->onMediaKeyEvent(nullptr, SystemDefinedEvent{14, 8, c.data1});
        EXPECT_EQ(player->pauses, c.pauses);
        EXPECT_EQ(player->played.size(), c.plays);
    }
    // Each repeated key-down toggles again.
    *player = ScriptedPlayer();
    player->currentState = RPLAudioPlayerState::Playing;
    delegate->onMediaKeyEvent(nullptr, Key::mediaKey(16));
    // The test moves the state by hand between the presses: the first key-down finds Playing and
    // pauses, the repeat finds Paused and resumes, so each counter ends at 1.
    player->currentState = RPLAudioPlayerState::Paused;
    delegate->onMediaKeyEvent(nullptr, Key::mediaKey(16, 0x0A, true));
    EXPECT_EQ(player->pauses, 1);
    EXPECT_EQ(player->resumes, 1);
    EXPECT_EQ(delegate->playMenuItem->title(), "Pause");
}

TEST_F(MediaKeys, OptedOutTheApplicationEventsAreTheRoad) {
    // The preference is written before the launch, whose log must then hold the "disabled" line
    // exactly once.
    DefConfig::sharedInstance().defaults()->setObject(MediaKeyWatcher::kOptOutKey, true);
    launchAndWait();
    EXPECT_EQ(log.countEqual("Media key monitoring disabled"), 1u);
    EXPECT_FALSE(delegate->keyTap->isWatching());
    EXPECT_FALSE(MediaKeyWatcher::usesGlobalMediaKeyTap());

    player->currentState = RPLAudioPlayerState::Playing;
    SystemDefinedQEvent press(Key::mediaKey(16));
    // sendEvent delivers before it returns, so the pause can be checked at once without spinning
    // the event loop.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &press);
    EXPECT_EQ(player->pauses, 1);
    SystemDefinedQEvent release(Key::mediaKey(16, Key::kKeyUp));
    QCoreApplication::sendEvent(QCoreApplication::instance(), &release);
    // Each of these two events differs from an accepted one (14, 8) in a single field and carries
    // the same key-down word, so the unchanged count shows that both fields are checked.
    SystemDefinedQEvent otherSubtype(SystemDefinedEvent{14, 7, Key::data1For(16, 0x0A)});
    QCoreApplication::sendEvent(QCoreApplication::instance(), &otherSubtype);
    SystemDefinedQEvent otherType(SystemDefinedEvent{13, 8, Key::data1For(16, 0x0A)});
    QCoreApplication::sendEvent(QCoreApplication::instance(), &otherType);
    EXPECT_EQ(player->pauses, 1);

    SystemDefinedQEvent fast(Key::mediaKey(19));
    QCoreApplication::sendEvent(QCoreApplication::instance(), &fast);
    EXPECT_EQ(player->played.size(), 1u);

    // A media key pressed while one of the tray's windows (its menu) has the keyboard takes the
    // same road, once, later; other keys are the window's.
    QWidget window;
    QKeyEvent other(QEvent::KeyPress, Qt::Key_P, Qt::NoModifier, QStringLiteral("p"));
    QCoreApplication::sendEvent(&window, &other);
    QKeyEvent playKey(QEvent::KeyPress, Qt::Key_MediaTogglePlayPause, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &playKey);
    // Still 1 straight after sendEvent: the press on the window is passed on later. The wait then
    // sees 2, and the extra spin would reveal a second delivery of the same press.
    EXPECT_EQ(player->pauses, 1);
    ASSERT_TRUE(waitUntil([&] { return player->pauses == 2; }));
    spinFor(50);
    EXPECT_EQ(player->pauses, 2);
}

TEST_F(MediaKeys, WithTheGlobalTapTheApplicationEventsDoNotActTwice) {
    if (!haveBus()) {
        GTEST_SKIP() << "no session bus (dbus-daemon not installed)";
    }
    launchAndWait();
    EXPECT_EQ(log.countEqual("Media key monitoring disabled"), 0u);
    ASSERT_TRUE(delegate->keyTap->isWatching());
    EXPECT_TRUE(MediaKeyWatcher::usesGlobalMediaKeyTap());
    EXPECT_EQ(delegate->keyTap->mediaKeyApplications().size(), 21);
    EXPECT_EQ(delegate->keyTap->mediaKeyApplications().first(), "ondabar");

    player->currentState = RPLAudioPlayerState::Playing;
    SystemDefinedQEvent press(Key::mediaKey(16));
    QCoreApplication::sendEvent(QCoreApplication::instance(), &press);
    // Time for any deferred delivery to arrive; without it the zero below could merely mean "not
    // yet".
    spinFor(50);
    EXPECT_EQ(player->pauses, 0);

    // The watcher's own road delivers, later, on the main thread.
    delegate->keyTap->playPause();
    EXPECT_EQ(player->pauses, 0);
    ASSERT_TRUE(waitUntil([&] { return player->pauses == 1; }));
}

TEST_F(MediaKeys, PlayerctlDrivesThePlayerOverMpris) {
    // The skip covers both needs, the bus and the program, so a machine without either reports a
    // skipped test and not a failure.
    if (!haveBus() || QStandardPaths::findExecutable("playerctl").isEmpty()) {
        GTEST_SKIP() << "needs a session bus and playerctl";
    }
    launchAndWait();
    ASSERT_TRUE(delegate->keyTap->isWatching());

    const auto players = playerctl({"--list-all"});
    ASSERT_TRUE(players.has_value());
    EXPECT_TRUE(players->split('\n').contains("ondabar")) << players->toStdString();

    // Stopped: play-pause starts the saved song.
    ASSERT_TRUE(playerctl({"--player=ondabar", "play-pause"}));
    ASSERT_TRUE(waitUntil([&] { return player->played.size() == 1; }));
    // The test acts for the engine here: it reports the change to the controller and sets the
    // state the player returns. The status query below depends on it.
    delegate->stateChanged(nullptr, RPLAudioPlayerState::Playing, RPLAudioPlayerState::Buffering);
    player->currentState = RPLAudioPlayerState::Playing;
    const auto status = playerctl({"--player=ondabar", "status"});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, "Playing");
    const auto title =
        playerctl({"--player=ondabar", "metadata", "--format", "{{artist}}|{{title}}|{{mpris:artUrl}}"});
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(*title, "Artist 1-1|Title 1-1|http://127.0.0.1:9/p/1.png");

    // "play" while playing changes nothing; "pause" pauses.
    ASSERT_TRUE(playerctl({"--player=ondabar", "play"}));
    // Nothing is expected to happen, so there is no condition to wait for; the spin gives an
    // unwanted pause time to show.
    spinFor(100);
    EXPECT_EQ(player->pauses, 0);
    ASSERT_TRUE(playerctl({"--player=ondabar", "pause"}));
    ASSERT_TRUE(waitUntil([&] { return player->pauses == 1; }));
    EXPECT_EQ(delegate->playMenuItem->title(), "Play");

    ASSERT_TRUE(playerctl({"--player=ondabar", "next"}));
    ASSERT_TRUE(waitUntil([&] { return player->played.size() == 2; }));
    // Rewind reaches the controller and does nothing (playerctl may refuse it: CanGoPrevious is false).
    playerctl({"--player=ondabar", "previous"});
    spinFor(100);
    EXPECT_EQ(player->played.size(), 2u);
}

// The volume over MPRIS: read, written (clamped to 0..1), announced, shown in the menu and kept.
TEST_F(MediaKeys, PlayerctlReadsAndSetsTheVolume) {
    if (!haveBus() || QStandardPaths::findExecutable("playerctl").isEmpty()) {
        GTEST_SKIP() << "needs a session bus and playerctl";
    }
    PropertiesLog announced;
    launchAndWait();
    ASSERT_TRUE(delegate->keyTap->isWatching());
    EXPECT_EQ(playerctl({"--player=ondabar", "volume"}), "1.000000");
    ASSERT_FALSE(player->volumes.empty());
    EXPECT_EQ(player->volumes.back(), 1.0f) << "the saved volume (none: 1) is applied at launch";

    ASSERT_TRUE(playerctl({"--player=ondabar", "volume", "0.3"}));
    ASSERT_TRUE(waitUntil([&] { return !player->volumes.empty() && player->volumes.back() == 0.3f; }));
    EXPECT_EQ(delegate->volumeMenuItem->title(), "Volume (30 %)");
    // Written once it has rested a moment.
    EXPECT_TRUE(waitUntil(
        [] { return DefConfig::sharedInstance().defaults()->objectForKey("volume") == QJsonValue(0.3); }));
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(announced.changes.begin(), announced.changes.end(),
                           [](const QVariantMap& c) { return c.value("Volume").toDouble() == 0.3; });
    })) << "PropertiesChanged with the new Volume";
    EXPECT_EQ(playerctl({"--player=ondabar", "volume"}), "0.300000");

    // Out of range: the volume is as loud as it goes, and says so.
    ASSERT_TRUE(playerctl({"--player=ondabar", "volume", "1.5"}));
    ASSERT_TRUE(waitUntil([&] { return player->volumes.back() == 1.0f; }));
    EXPECT_EQ(playerctl({"--player=ondabar", "volume"}), "1.000000");
}

} // namespace
} // namespace ondabar::test

#include "MediaKeyTests.moc"
