// In-stream titles in the tray client: the song line, the MPRIS metadata (with PropertiesChanged
// on the bus) and the new-song notification follow the playing stream's titles; the service's
// songs keep their own song line.
#include "app/platform/MediaKeyWatcher.h"
#include "tests/app/AppFixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <utility>
#include <vector>

namespace ondabar::test {
namespace {

// Records the Metadata of every PropertiesChanged signal the MPRIS object sends.
class PropertiesSpy : public QObject {
    Q_OBJECT
public:
    // Subscribes on construction; the test checks `connected` first, so a refused subscription
    // fails at once instead of running into the wait for a signal.
    explicit PropertiesSpy(QDBusConnection bus)
        : bus_(std::move(bus)) {
        // The empty service name matches a signal from any sender, so only path, interface and
        // member select it. The slot takes the whole QDBusMessage and unpacks the arguments
        // itself.
        connected = bus_.connect(QString(), MediaKeyWatcher::kObjectPath,
                                 QStringLiteral("org.freedesktop.DBus.Properties"),
                                 QStringLiteral("PropertiesChanged"), this, SLOT(changed(QDBusMessage)));
    }
    bool connected = false;
    QList<QVariantMap> metadata;

public Q_SLOTS:
    void changed(const QDBusMessage& message) {
        const QList<QVariant> arguments = message.arguments();
        // PropertiesChanged carries the interface name, the map of changed properties and the list
        // of invalidated names. The map is argument 1, so a message with fewer than two arguments
        // is dropped before at(1) could run out of range.
        if (arguments.size() < 2) {
            return;
        }
        const QVariantMap changedProperties = qdbus_cast<QVariantMap>(arguments.at(1));
        if (changedProperties.contains(QStringLiteral("Metadata"))) {
            // The inner map arrives as a QDBusArgument wrapped in a variant; a plain toMap() would
            // give an empty map, hence the second qdbus_cast.
            metadata.append(qdbus_cast<QVariantMap>(changedProperties.value(QStringLiteral("Metadata"))));
        }
    }

private:
    QDBusConnection bus_;
};

class StreamTitles : public AppFixture {
protected:
    // Launched, with the first saved song handed to the player.
    void startPlaying(bool withBus = false) {
        launch(withBus);
        ASSERT_TRUE(waitForSavedSong(1));
        delegate->play();
        ASSERT_EQ(player->played.size(), 1u);
        playing = player->played.back();
        audioStarts();
    }
    void title(const std::string& text, const std::string& id = {}) {
        delegate->streamTitleChanged(nullptr, RPLQueueItemId(id.empty() ? playing : id),
                                     RPLStreamTitle{text, 0});
    }
    QString songLine() const { return delegate->infoMenuItem->title(); }
    QString mprisArtist() const {
        return delegate->keyTap->metadata().value(QStringLiteral("xesam:artist")).toStringList().join(',');
    }
    QString mprisTitle() const {
        return delegate->keyTap->metadata().value(QStringLiteral("xesam:title")).toString();
    }

    // Address of the song handed over in startPlaying(). It is not updated by next(), so title()
    // then speaks for the earlier stream.
    std::string playing;
};

TEST_F(StreamTitles, SongLineAndMetadataFollowTheTitle) {
    startPlaying();
    EXPECT_TRUE(delegate->respondsToStreamTitleChanged());
    const QString serviceLine = "Artist 1-1 - [Title 1-1]";
    ASSERT_EQ(songLine(), serviceLine);
    struct Case {
        const char* title;
        QString line, artist, songTitle;
    };
    // A title is split at its first " - ": "A - B - C" gives artist "A" and song "B - C". Outer
    // blanks go and inner runs shrink to one, so " - leading dash" has no separator left. Without
    // one, the whole text is the song and the service's artist stays. The empty title comes after
    // the others, so it has to bring the service's line back.
    const Case cases[] = {
        {"Nova Brass - Morning Tide", "Nova Brass - [Morning Tide]", "Nova Brass", "Morning Tide"},
        {"Live from the studio", "Live from the studio", "Artist 1-1", "Live from the studio"},
        {"A - B - C", "A - [B - C]", "A", "B - C"},
        {"  Spaced   out  -  title ", "Spaced out - [title]", "Spaced out", "title"},
        {" - leading dash", "- leading dash", "Artist 1-1", "- leading dash"},
        {"Caf\xC3\xA9 del Mar - \xE6\x97\xA5\xE6\x9C\xAC", "Café del Mar - [日本]", "Café del Mar", "日本"},
        {"", serviceLine, "Artist 1-1", "Title 1-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        title(c.title);
        EXPECT_EQ(songLine(), c.line);
        EXPECT_EQ(mprisArtist(), c.artist);
        EXPECT_EQ(mprisTitle(), c.songTitle);
    }
}

TEST_F(StreamTitles, TitlesOfAnOtherItemAndServiceSongsLeaveTheLineAlone) {
    startPlaying();
    title("Somebody - Something", "http://127.0.0.1:9/audio/old.mp3");
    EXPECT_EQ(songLine(), "Artist 1-1 - [Title 1-1]");

    title("Somebody - Something");
    ASSERT_EQ(songLine(), "Somebody - [Something]");
    // The next song of the service gets its own line, exactly as the service names it, and the
    // previous stream's late titles do not reach it.
    delegate->didStartPlayingQueueItemId(nullptr, RPLQueueItemId(playing));
    ASSERT_TRUE(waitForSavedSong(2));
    delegate->next();
    playing = player->played.back();
    audioStarts();
    EXPECT_EQ(songLine(), "Artist 1-2 - [Title 1-2]");
    EXPECT_EQ(mprisTitle(), "Title 1-2");
    delegate->streamTitleChanged(nullptr, RPLQueueItemId("http://127.0.0.1:9/audio/1-1.mp3"),
                                 RPLStreamTitle{"Late - Title", 0});
    EXPECT_EQ(songLine(), "Artist 1-2 - [Title 1-2]");
}

TEST_F(StreamTitles, NotificationsFollowNewTitlesUnlessTurnedOff) {
    startPlaying();
    std::vector<std::pair<QString, QString>> messages; // (title, message) of each notification
    QObject::connect(delegate.get(), &AppDelegate::notificationRequested,
                     [&](const QString& what, const QString& text) { messages.emplace_back(what, text); });
    ASSERT_TRUE(delegate->notifyMenuItem->isChecked()); // on unless set off
    delegate->notifyMenuItem->trigger();
    EXPECT_FALSE(delegate->notifyMenuItem->isChecked());
    EXPECT_EQ(DefConfig::sharedInstance().defaults()->objectForKey(AppDelegate::kNotifyOnNewSongKey),
              QJsonValue(false));
    title("Off - Nothing told");
    EXPECT_TRUE(messages.empty());

    delegate->notifyMenuItem->trigger();
    EXPECT_TRUE(delegate->notifyMenuItem->isChecked());
    title("Nova Brass - Morning Tide");
    title("Nova Brass - Morning Tide"); // a repeated title is no new song
    title("Just a show");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, "Ondabar");
    EXPECT_EQ(messages[0].second, "Nova Brass - [Morning Tide]");
    EXPECT_EQ(messages[1].second, "Just a show");
}

TEST_F(StreamTitles, MprisAnnouncesEachTitleOnTheBus) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (dbus-daemon not installed)";
    }
    startPlaying(true);
    ASSERT_TRUE(delegate->keyTap->isWatching());
    PropertiesSpy spy(QDBusConnection::sessionBus());
    ASSERT_TRUE(spy.connected);
    title("Nova Brass - Morning Tide");
    // The signal travels over the bus and needs the event loop, unlike the direct checks in the
    // other tests.
    ASSERT_TRUE(waitUntil([&] { return !spy.metadata.isEmpty(); }));
    const QVariantMap& metadata = spy.metadata.last();
    EXPECT_EQ(metadata.value(QStringLiteral("xesam:title")).toString(), "Morning Tide");
    EXPECT_EQ(qdbus_cast<QStringList>(metadata.value(QStringLiteral("xesam:artist"))),
              QStringList{"Nova Brass"});
    // The picture stays the service song's: a stream title replaces only title and artist.
    EXPECT_EQ(metadata.value(QStringLiteral("mpris:artUrl")).toString(), "http://127.0.0.1:9/p/1.png");
}

} // namespace
} // namespace ondabar::test

#include "StreamTitleTests.moc"
