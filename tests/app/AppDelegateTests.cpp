#include "platform/Log.h"
#include "tests/app/AppFixture.h"

namespace ondabar::test {
namespace {

using State = RPLAudioPlayerState;

TEST_F(AppFixture, StatusMenuHasTheSpecifiedEntriesInOrderAndItsOwnAfterHz) {
    launch();
    const auto& entries = delegate->menu->items();
    ASSERT_EQ(entries.size(), 14);
    struct Expected {
        bool separator;
        QString title;
        QString keyEquivalent, accessKey;
    };
    // The specified entries (Play, Next, Hz, the song line, Quit) in their order; the client's own
    // between "Hz" and the song line.
    const Expected expected[] = {{false, "Play", "p", ""},
                                 {false, "Next", "n", ""},
                                 {false, "Hz", "", "h"},
                                 {true, "", "", ""},
                                 {false, "Volume (100 %)", "", "v"},
                                 {false, "My stations", "", "m"},
                                 {false, "Find a station...", "", "f"},
                                 {false, "Record", "", "r"},
                                 {false, "Sleep", "", "s"},
                                 {false, "Notify on new song", "", "o"},
                                 {true, "", "", ""},
                                 {false, "Connecting to the radio service...", "", ""},
                                 {true, "", "", ""},
                                 {false, "Quit", "q", ""}};
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i]->isSeparator(), expected[i].separator);
        EXPECT_EQ(entries[i]->title(), expected[i].title);
        EXPECT_EQ(entries[i]->keyEquivalent(), expected[i].keyEquivalent);
        EXPECT_EQ(entries[i]->accessKey(), expected[i].accessKey);
    }
    EXPECT_EQ(entries[0], delegate->playMenuItem);
    EXPECT_EQ(entries[1], delegate->nextMenuItem);
    EXPECT_EQ(entries[2], delegate->hzMenuItem);
    EXPECT_EQ(entries[2]->submenu(), delegate->hzMenu);
    EXPECT_EQ(entries[4], delegate->volumeMenuItem);
    EXPECT_EQ(entries[8], delegate->sleepMenuItem);
    EXPECT_EQ(entries[9], delegate->notifyMenuItem);
    EXPECT_TRUE(entries[9]->isCheckable());
    EXPECT_EQ(entries[11], delegate->infoMenuItem);
    EXPECT_FALSE(entries[11]->isEnabled()); // the song line only shows text
    EXPECT_FALSE(delegate->statusItem);     // none asked for
    EXPECT_EQ(player->delegate, delegate.get());
    EXPECT_EQ(delegate->serviceBaseURL(), server.baseUrl());

    entries[13]->trigger();
    EXPECT_EQ(terminations, 1);
}

// The song line before anything plays is the song that Play starts: a saved song (artist, title and
// a URL the player may play) is shown and played first, and the launch asks the service for nothing
// more; without one the line reads "Press Play" and the launch asks for a song.
TEST_F(AppFixture, BeforeAnythingPlaysTheSongLineShowsTheSongPlayStarts) {
    const QString savedUrl = "http://127.0.0.1:9/audio/saved.mp3";
    struct Case {
        std::optional<QString> artist, title, url;
        QString line;
        bool asksAtLaunch;
    };
    const Case cases[] = {{"A", "T", savedUrl, "A - [T]", false},
                          {"A", std::nullopt, savedUrl, "Press Play", true},
                          {std::nullopt, "T", savedUrl, "Press Play", true},
                          {"A", "T", std::nullopt, "Press Play", true},
                          {"A", "T", "file:///etc/passwd", "Press Play", true}};
    DefConfig::sharedInstance().putChannels(
        QJsonDocument::fromJson(defaultChannels()).object()["channels"].toArray());
    DefConfig::sharedInstance().putHz(QStringLiteral("1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString() + " " + c.url.value_or("(no url)").toStdString());
        auto& config = DefConfig::sharedInstance();
        config.putArtist(c.artist);
        config.putTitle(c.title);
        config.putUrl(c.url);
        const int asked = peopleRequests();
        player->played.clear();
        launch();
        EXPECT_EQ(delegate->infoMenuItem->title(), c.line);
        if (c.asksAtLaunch) {
            ASSERT_TRUE(waitUntil([&] { return peopleRequests() == asked + 1; }));
            ASSERT_TRUE(waitForSavedSong(songSerial));
        } else {
            spinFor(100);
            EXPECT_EQ(peopleRequests(), asked);
        }
        EXPECT_EQ(delegate->infoMenuItem->title(), c.line);
        EXPECT_EQ(delegate->playMenuItem->title(), "Play");
        // Play starts the song the line named (or, after "Press Play", the one just fetched).
        delegate->play();
        ASSERT_EQ(player->played.size(), 1u);
        EXPECT_EQ(QString::fromStdString(player->played.front()),
                  c.asksAtLaunch ? config.getUrl().value_or("") : savedUrl);
        if (!c.asksAtLaunch) {
            EXPECT_EQ(delegate->songLine(), c.line);
        }
        delegate.reset();
    }
}

TEST_F(AppFixture, FirstLaunchFetchesChannelsSavesOneFillsTheSubmenuAndSavesTheNextSong) {
    DefConfig::sharedInstance().putHz(QStringLiteral("2")); // replaced on a first fetch
    launch();
    EXPECT_TRUE(channelTitles().isEmpty()); // until the answer arrives
    ASSERT_TRUE(waitForSavedSong(1));
    EXPECT_EQ(server.countPath("/j/app/radio/channels"), 1);
    EXPECT_FALSE(server.requests().first().hasQuery());
    EXPECT_EQ(DefConfig::sharedInstance().getHz(), "1");
    EXPECT_EQ(channelTitles(), (QStringList{"Uno", "Due", "Tre"}));
    EXPECT_EQ(checkedTitles(), QStringList{"Uno"});
    EXPECT_TRUE(log.containsPrefix("JSON: {"));

    const auto saved = DefConfig::sharedInstance().getChannels();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->size(), 6);                             // saved as received...
    EXPECT_FALSE(saved->at(1).toObject().contains("cover")); // ...without the nulls
    EXPECT_EQ(server.requests().last().target,
              "/j/app/radio/people?app_name=radio_android&channel=1&type=n&version=100");
    auto& config = DefConfig::sharedInstance();
    EXPECT_EQ(config.getUrl(), "http://127.0.0.1:9/audio/1-1.mp3");
    EXPECT_EQ(config.getPicture(), "http://127.0.0.1:9/p/1.png");
    EXPECT_EQ(config.getArtist(), "Artist 1-1");
    EXPECT_EQ(config.getTitle(), "Title 1-1");
    EXPECT_TRUE(player->played.empty());
    EXPECT_EQ(delegate->infoMenuItem->title(), "Press Play");
}

TEST_F(AppFixture, LaterLaunchesNeverFetchTheChannelList) {
    for (const QByteArray& list :
         {QByteArray(R"([{"channel_id":"1","name":"Uno"},{"channel_id":"7","name":"Sette"}])"),
          QByteArray("[]")}) {
        DefConfig::sharedInstance().putChannels(QJsonDocument::fromJson(list).array());
        DefConfig::sharedInstance().putHz(QStringLiteral("7"));
        DefConfig::sharedInstance().putUrl(std::nullopt); // no song saved: the launch asks for one
        const int before = songSerial;
        launch();
        // The submenu is there at once.
        EXPECT_EQ(channelTitles().size(), list == "[]" ? 0 : 2);
        EXPECT_EQ(checkedTitles(), list == "[]" ? QStringList() : QStringList{"Sette"});
        ASSERT_TRUE(waitForSavedSong(before + 1));
        EXPECT_EQ(channelOf(server.requests().last()), "7");
        delegate.reset();
    }
    EXPECT_EQ(server.countPath("/j/app/radio/channels"), 0);
}

// A first fetch selects "1" whatever the list holds. With "5" as the sole channel no item matches,
// yet a song is still requested.
TEST_F(AppFixture, NoCheckMarkWithoutAChannelOne) {
    channelsAnswer = [](const auto&) {
        return ScriptedHttpServer::json(R"({"channels":[{"channel_id":"5","name":"Cinque"}]})");
    };
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    EXPECT_EQ(channelTitles(), QStringList{"Cinque"});
    EXPECT_TRUE(checkedTitles().isEmpty());
}

// At launch the marks go by identifier, so both "1" items get one. A choice marks just the item
// that was triggered.
TEST_F(AppFixture, DuplicateIdentifiersAreBothCheckedUntilAChoice) {
    DefConfig::sharedInstance().putChannels(
        QJsonDocument::fromJson(
            R"([{"channel_id":"1","name":"A"},{"channel_id":"1","name":"B"},{"channel_id":"2","name":"C"}])")
            .array());
    DefConfig::sharedInstance().putHz(QStringLiteral("1"));
    launch();
    EXPECT_EQ(checkedTitles(), (QStringList{"A", "B"}));
    ASSERT_TRUE(waitForSavedSong(1));
    channelItem("B")->trigger(); // same identifier: nothing requested
    EXPECT_EQ(checkedTitles(), QStringList{"B"});
    // Gives an unwanted request time to reach the server; the single one counted is from the
    // launch.
    spinFor(100);
    EXPECT_EQ(peopleRequests(), 1);
    EXPECT_FALSE(delegate->needNext);
}

// A 503 ends the chain at its first step: nothing is saved, no song is asked for, and the error is
// logged once.
TEST_F(AppFixture, FailedChannelListLeavesTheSubmenuEmptyAndRequestsNoSong) {
    channelsAnswer = [](const auto&) { return ScriptedHttpServer::json("{}", 503, "Service Unavailable"); };
    launch();
    ASSERT_TRUE(waitUntil([&] { return log.containsPrefix("Error: "); }));
    spinFor(100);
    EXPECT_EQ(log.countEqual("Error: Request failed: Service Unavailable (503)"), 1u);
    EXPECT_TRUE(channelTitles().isEmpty());
    EXPECT_EQ(peopleRequests(), 0);
    EXPECT_FALSE(DefConfig::sharedInstance().getChannels().has_value());
}

// With status 200 the fetch counts as done even if no channel array can be read from it: "1" is
// selected and a song is requested. No list is left saved, so each round starts as a first launch
// again.
TEST_F(AppFixture, ChannelAnswerWithoutChannelsRemovesTheSavedListButStillAsksForASong) {
    for (const QByteArray& body :
         {QByteArray(R"({"other":1})"), QByteArray(" "), QByteArray(R"({"channels":"x"})")}) {
        channelsAnswer = [body](const auto&) { return ScriptedHttpServer::json(body); };
        const int before = songSerial;
        launch();
        ASSERT_TRUE(waitForSavedSong(before + 1)) << body.toStdString();
        EXPECT_FALSE(DefConfig::sharedInstance().getChannels().has_value());
        EXPECT_EQ(DefConfig::sharedInstance().getHz(), "1");
        delegate.reset();
    }
}

TEST_F(AppFixture, ChoosingAChannelSavesItThenStartsItsSongOnce) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    QString hzWhenAsked;
    songAnswer = [&](const ScriptedHttpServer::Request& request) {
        hzWhenAsked = DefConfig::sharedInstance().getHz().value_or("");
        return ScriptedHttpServer::json(songJson(channelOf(request), ++songSerial));
    };
    channelItem("Tre")->trigger();
    EXPECT_TRUE(delegate->needNext);
    EXPECT_EQ(checkedTitles(), QStringList{"Tre"});
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(hzWhenAsked, "3");
    EXPECT_EQ(player->played, std::vector<std::string>{"http://127.0.0.1:9/audio/3-2.mp3"});
    EXPECT_FALSE(delegate->needNext);
    EXPECT_EQ(delegate->playMenuItem->title(), "Pause");
    EXPECT_EQ(delegate->infoMenuItem->title(), "Connecting to Tre...");
    audioStarts();
    EXPECT_EQ(delegate->infoMenuItem->title(), "Artist 3-2 - [Title 3-2]");
    spinFor(100);
    EXPECT_EQ(player->played.size(), 1u);
}

TEST_F(AppFixture, AFailedSongRequestAfterAChoiceKeepsNeedNext) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    // This answer does not raise `songSerial`, which is why the later good answer is numbered 2
    // and not 3.
    songAnswer = [](const auto&) { return ScriptedHttpServer::json("<html/>", 502, "Bad Gateway"); };
    channelItem("Due")->trigger();
    ASSERT_TRUE(waitUntil([&] { return log.containsPrefix("Error: Request failed: Bad Gateway (502)"); }));
    EXPECT_TRUE(delegate->needNext);
    EXPECT_EQ(DefConfig::sharedInstance().getHz(), "2");
    EXPECT_EQ(checkedTitles(), QStringList{"Due"});
    EXPECT_TRUE(player->played.empty());

    // The next successful answer, whatever asked for it, starts its song at once.
    songAnswer = nullptr;
    // A start callback normally just fetches the following song. Here `needNext` is still set from
    // the failed choice, so the fetched song also plays.
    delegate->didStartPlayingQueueItemId(nullptr, RPLQueueItemId("x"));
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(player->played.front(), "http://127.0.0.1:9/audio/2-2.mp3");
    EXPECT_FALSE(delegate->needNext);
}

// A song answer that comes after another channel was chosen is for a channel no longer chosen:
// it is dropped (neither played nor saved), and the chosen channel's song plays.
TEST_F(AppFixture, ASongAnswerForAChannelNoLongerChosenIsDropped) {
    songAnswer = [&](const ScriptedHttpServer::Request& request) {
        auto response = ScriptedHttpServer::json(songJson(channelOf(request), ++songSerial));
        response.held = true;
        return response;
    };
    launch();
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; })); // channel 1's, on its way
    channelItem("Tre")->trigger();
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 2; }));
    server.releaseHeld(1);
    ASSERT_TRUE(
        waitUntil([&] { return log.containsPrefix("Next song: the answer for channel 1 came after"); }));
    EXPECT_TRUE(player->played.empty());
    EXPECT_FALSE(DefConfig::sharedInstance().getUrl().has_value());
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(player->played, std::vector<std::string>{"http://127.0.0.1:9/audio/3-2.mp3"});
    EXPECT_EQ(DefConfig::sharedInstance().getUrl(), "http://127.0.0.1:9/audio/3-2.mp3");
}

TEST_F(AppFixture, AnAnswerWithoutAUsableSongKeepsTheSavedOne) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    const QByteArray bodies[] = {
        R"({"r":0})",
        R"({"song":[]})",
        R"({"song":"x"})",
        R"({"song":[{"picture":"p","artist":"a","title":"t"}]})",
        R"({"song":[{"url":"","picture":"p","artist":"a","title":"t"}]})",
        R"({"song":[{"url":"u","picture":"p","artist":7,"title":"t"}]})",
        R"({"song":[{"url":"u","picture":null,"artist":"a","title":"t"}]})",
        R"([1])",
        " ",
    };
    delegate->needNext = true;
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        songAnswer = [body](const auto&) { return ScriptedHttpServer::json(body); };
        const size_t before = log.lines().size();
        delegate->getNext();
        ASSERT_TRUE(waitUntil([&] { return log.lines().size() > before; }));
        EXPECT_TRUE(log.lines().at(before).rfind("Error: ", 0) == 0) << log.lines().at(before);
        EXPECT_EQ(DefConfig::sharedInstance().getUrl(), "http://127.0.0.1:9/audio/1-1.mp3");
        EXPECT_EQ(DefConfig::sharedInstance().getArtist(), "Artist 1-1");
        EXPECT_TRUE(delegate->needNext);
    }
    EXPECT_TRUE(player->played.empty());
}

// With no song to play, Play asks the service again; while it fails, the song line says why, and
// once it answers, Play starts the song it names.
TEST_F(AppFixture, PlayWithoutASongAsksTheServiceAgainAndSaysWhyItCannot) {
    channelsAnswer = [](const auto&) { return ScriptedHttpServer::json("", 500, "Internal Server Error"); };
    launch();
    const QString failure = "the radio service failed: internal server error (HTTP 500)";
    ASSERT_TRUE(waitUntil([&] { return delegate->infoMenuItem->title() == failure; }));
    const int asked = server.countPath("/j/app/radio/channels");
    delegate->play();
    EXPECT_EQ(delegate->infoMenuItem->title(), "Connecting to the radio service...");
    ASSERT_TRUE(waitUntil([&] { return delegate->infoMenuItem->title() == failure; }));
    EXPECT_EQ(server.countPath("/j/app/radio/channels"), asked + 1);
    EXPECT_TRUE(player->played.empty());
    EXPECT_EQ(delegate->playMenuItem->title(), "Play");

    channelsAnswer = nullptr;
    delegate->play();
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(player->played, std::vector<std::string>{"http://127.0.0.1:9/audio/1-1.mp3"});
    EXPECT_EQ(delegate->infoMenuItem->title(), "Connecting to Uno...");
}

TEST_F(AppFixture, PlayActsByPlayerState) {
    struct Case {
        int32_t state;
        int pauses, resumes, plays;
        QString title;
    };
    const Case cases[] = {
        {3, 1, 0, 0, "Play"},   {9, 0, 1, 0, "Pause"},  {0, 0, 0, 1, "Pause"},
        {5, 0, 0, 1, "Pause"},  {16, 0, 0, 1, "Pause"}, {32, 0, 0, 1, "Pause"},
        {64, 0, 0, 1, "Pause"}, {1, 0, 0, 1, "Pause"},  {77, 0, 0, 1, "Pause"},
    };
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        *player = ScriptedPlayer();
        player->currentState = static_cast<State>(c.state);
        delegate->playMenuItem->setTitle("?");
        delegate->playMenuItem->trigger();
        EXPECT_EQ(player->pauses, c.pauses);
        EXPECT_EQ(player->resumes, c.resumes);
        EXPECT_EQ(static_cast<int>(player->played.size()), c.plays);
        EXPECT_EQ(delegate->playMenuItem->title(), c.title);
        if (c.plays) {
            EXPECT_EQ(player->played.front(), "http://127.0.0.1:9/audio/1-1.mp3");
            EXPECT_EQ(delegate->songLine(), "Artist 1-1 - [Title 1-1]");
        }
    }
}

TEST_F(AppFixture, OnlyAFallFromPlayingMovesOn) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    using Reason = RPLAudioPlayerStopReason;
    // The event's change, and where the player is when it is handled.
    struct Case {
        State previous, state;
        State now;
        Reason stopReason;
        bool callsNext;
    };
    const Case cases[] = {
        {State::Playing, State::Buffering, State::Buffering, Reason::NotStopped, true},
        {State::Ready, State::Buffering, State::Buffering, Reason::NotStopped, false},
        {State::Paused, State::Buffering, State::Buffering, Reason::NotStopped, false},
        {State::Stopped, State::Buffering, State::Buffering, Reason::EndOfQueue, false},
        {State::Buffering, State::Buffering, State::Buffering, Reason::NotStopped, false},
        {State::Error, State::Buffering, State::Buffering, Reason::Error, false},
        {State::Playing, State::Paused, State::Paused, Reason::NotStopped, false},
        {State::Buffering, State::Playing, State::Playing, Reason::NotStopped, false},
        // A stall the player had already recovered from when the event was handled.
        {State::Playing, State::Buffering, State::Playing, Reason::NotStopped, false},
        // The song played out and the player stopped, before the event was handled or at once.
        {State::Playing, State::Buffering, State::Stopped, Reason::EndOfQueue, true},
        {State::Playing, State::Stopped, State::Stopped, Reason::EndOfQueue, true},
        {State::Buffering, State::Stopped, State::Stopped, Reason::EndOfQueue, false},
        {State::Playing, State::Stopped, State::Stopped, Reason::StopRequested, false},
        {State::Playing, State::Stopped, State::Stopped, Reason::ResourcesReleased, false},
        {State::Playing, State::Error, State::Error, Reason::Error, false},
    };
    for (const auto& c : cases) {
        player->played.clear();
        player->currentState = c.now;
        player->currentStopReason = c.stopReason;
        delegate->stateChanged(nullptr, c.state, c.previous);
        EXPECT_EQ(player->played.size(), c.callsNext ? 1u : 0u)
            << static_cast<int>(c.previous) << " -> " << static_cast<int>(c.state) << " now "
            << static_cast<int>(c.now) << " reason " << static_cast<int>(c.stopReason);
        EXPECT_EQ(log.lines().back(),
                  formatf("stateChanged:%d to %d", static_cast<int>(c.previous), static_cast<int>(c.state)));
    }
    EXPECT_EQ(log.countEqual("stateChanged:3 to 9"), 1u);
}

TEST_F(AppFixture, PlayerEventsLogAndTheStartFetchesTheFollowingSong) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    delegate->next();
    delegate->didStartPlayingQueueItemId(nullptr, RPLQueueItemId("http://127.0.0.1:9/audio/1-1.mp3"));
    EXPECT_EQ(log.countEqual("didStartPlayingQueueItemId"), 1u);
    ASSERT_TRUE(waitForSavedSong(2));
    // The line keeps showing the song that plays.
    audioStarts();
    EXPECT_EQ(delegate->infoMenuItem->title(), "Artist 1-1 - [Title 1-1]");

    delegate->didFinishBufferingSourceWithQueueItemId(nullptr, RPLQueueItemId("x"));
    delegate->didFinishPlayingQueueItemId(nullptr, RPLQueueItemId("x"), RPLAudioPlayerStopReason::EndOfQueue,
                                          12.5, 13);
    delegate->unexpectedError(nullptr, RPLAudioPlayerErrorCode::DataSourceError);
    EXPECT_EQ(log.countEqual("didFinishBufferingSourceWithQueueItemId"), 1u);
    EXPECT_EQ(
        log.countEqual("didFinishPlayingQueueItemId stopReason:1 progress:12.500000 duration:13.000000"), 1u);
    EXPECT_EQ(log.countEqual("unexpectedError:5"), 1u);
    EXPECT_EQ(player->played.size(), 1u);
    EXPECT_EQ(delegate->playMenuItem->title(), "Pause");
}

} // namespace
} // namespace ondabar::test
