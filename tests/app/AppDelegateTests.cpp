#include "platform/Log.h"
#include "tests/app/AppFixture.h"

namespace ondabar::test {
namespace {

using State = RPLAudioPlayerState;

TEST_F(AppFixture, StatusMenuHasTheSevenSpecifiedEntriesInOrderAndTheNewOnesAfterHz) {
    launch();
    const auto& all = delegate->menu->items();
    // The entries that come after "Hz" (and before the separator above the song line): a separator,
    // then volume, the user's stations, the directory, recording and the sleep timer.
    ASSERT_EQ(all.size(), 13);
    struct Expected {
        bool separator;
        QString title;
        QString key;
    };
    const Expected added[] = {{true, "", ""},
                              {false, "Volume (100 %)", "v"},
                              {false, "My stations", "m"},
                              {false, "Find a station...", "f"},
                              {false, "Record", "r"},
                              {false, "Sleep", "s"}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[3 + i]->isSeparator(), added[i].separator);
        EXPECT_EQ(all[3 + i]->title(), added[i].title);
        EXPECT_EQ(all[3 + i]->keyEquivalent(), added[i].key);
    }
    EXPECT_EQ(all[4], delegate->volumeMenuItem);
    EXPECT_EQ(all[8], delegate->sleepMenuItem);

    // Without them the menu reads as specified.
    std::vector<std::shared_ptr<MenuItem>> entries(all.begin(), all.begin() + 3);
    entries.insert(entries.end(), all.begin() + 9, all.end());
    ASSERT_EQ(entries.size(), 7);
    const Expected expected[] = {{false, "Play", "p"}, {false, "Next", "n"}, {false, "Hz", ""},
                                 {true, "", ""},       {false, "", ""},      {true, "", ""},
                                 {false, "Quit", "q"}};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i]->isSeparator(), expected[i].separator);
        EXPECT_EQ(entries[i]->title(), expected[i].title);
        EXPECT_EQ(entries[i]->keyEquivalent(), expected[i].key);
    }
    EXPECT_EQ(entries[0], delegate->playMenuItem);
    EXPECT_EQ(entries[1], delegate->nextMenuItem);
    EXPECT_EQ(entries[2], delegate->hzMenuItem);
    EXPECT_EQ(entries[2]->submenu(), delegate->hzMenu);
    EXPECT_EQ(entries[4], delegate->infoMenuItem);
    EXPECT_FALSE(entries[4]->isEnabled()); // the song line only shows text
    EXPECT_FALSE(delegate->statusItem);    // none asked for
    EXPECT_EQ(player->delegate, delegate.get());
    EXPECT_EQ(delegate->serviceBaseURL(), server.baseUrl());

    entries[6]->trigger();
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, SongLineAtLaunchNeedsBothArtistAndTitle) {
    struct Case {
        std::optional<QString> artist, title;
        QString line;
    };
    const Case cases[] = {{"A", "T", "A - [T]"},
                          {"A", std::nullopt, ""},
                          {std::nullopt, "T", ""},
                          {std::nullopt, std::nullopt, ""}};
    for (const auto& c : cases) {
        DefConfig::sharedInstance().putArtist(c.artist);
        DefConfig::sharedInstance().putTitle(c.title);
        // The launch fetches a song, but the line keeps the saved one until `next`.
        const int before = songSerial;
        launch();
        EXPECT_EQ(delegate->infoMenuItem->title(), c.line);
        EXPECT_TRUE(waitForSavedSong(before + 1));
        EXPECT_EQ(delegate->infoMenuItem->title(), c.line);
        EXPECT_EQ(delegate->playMenuItem->title(), "Play");
        delegate.reset();
        DefConfig::sharedInstance().putUrl(std::nullopt);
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
    EXPECT_TRUE(delegate->infoMenuItem->title().isEmpty());
}

TEST_F(AppFixture, LaterLaunchesNeverFetchTheChannelList) {
    for (const QByteArray& list :
         {QByteArray(R"([{"channel_id":"1","name":"Uno"},{"channel_id":"7","name":"Sette"}])"),
          QByteArray("[]")}) {
        DefConfig::sharedInstance().putChannels(QJsonDocument::fromJson(list).array());
        DefConfig::sharedInstance().putHz(QStringLiteral("7"));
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

TEST_F(AppFixture, NoCheckMarkWithoutAChannelOne) {
    channelsAnswer = [](const auto&) {
        return ScriptedHttpServer::json(R"({"channels":[{"channel_id":"5","name":"Cinque"}]})");
    };
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    EXPECT_EQ(channelTitles(), QStringList{"Cinque"});
    EXPECT_TRUE(checkedTitles().isEmpty());
}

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
    spinFor(100);
    EXPECT_EQ(peopleRequests(), 1);
    EXPECT_FALSE(delegate->needNext);
}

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
    EXPECT_EQ(delegate->infoMenuItem->title(), "Artist 3-2 - [Title 3-2]");
    spinFor(100);
    EXPECT_EQ(player->played.size(), 1u);
}

TEST_F(AppFixture, AFailedSongRequestAfterAChoiceKeepsNeedNext) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    songAnswer = [](const auto&) { return ScriptedHttpServer::json("<html/>", 502, "Bad Gateway"); };
    channelItem("Due")->trigger();
    ASSERT_TRUE(waitUntil([&] { return log.containsPrefix("Error: Request failed: Bad Gateway (502)"); }));
    EXPECT_TRUE(delegate->needNext);
    EXPECT_EQ(DefConfig::sharedInstance().getHz(), "2");
    EXPECT_EQ(checkedTitles(), QStringList{"Due"});
    EXPECT_TRUE(player->played.empty());

    // The next successful answer, whatever asked for it, starts its song at once.
    songAnswer = nullptr;
    delegate->didStartPlayingQueueItemId(nullptr, RPLQueueItemId("x"));
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(player->played.front(), "http://127.0.0.1:9/audio/2-2.mp3");
    EXPECT_FALSE(delegate->needNext);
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
        EXPECT_TRUE(log.lines().back().rfind("Error: ", 0) == 0);
        EXPECT_EQ(DefConfig::sharedInstance().getUrl(), "http://127.0.0.1:9/audio/1-1.mp3");
        EXPECT_EQ(DefConfig::sharedInstance().getArtist(), "Artist 1-1");
        EXPECT_TRUE(delegate->needNext);
    }
    EXPECT_TRUE(player->played.empty());
}

TEST_F(AppFixture, NextWithoutASavedSongDoesNothingButLog) {
    channelsAnswer = [](const auto&) { return ScriptedHttpServer::json("", 500, "Internal Server Error"); };
    launch();
    ASSERT_TRUE(waitUntil([&] { return log.containsPrefix("Error: "); }));
    delegate->play();
    delegate->next();
    EXPECT_TRUE(player->played.empty());
    EXPECT_EQ(delegate->playMenuItem->title(), "Play");
    EXPECT_EQ(delegate->infoMenuItem->title(), "");
    EXPECT_EQ(log.countEqual("Next: no song has been fetched yet; nothing to play"), 2u);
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
            EXPECT_EQ(delegate->infoMenuItem->title(), "Artist 1-1 - [Title 1-1]");
        }
    }
}

TEST_F(AppFixture, OnlyAFallFromPlayingMovesOn) {
    launch();
    ASSERT_TRUE(waitForSavedSong(1));
    using Reason = RPLAudioPlayerStopReason;
    struct Case {
        State previous, state;
        Reason stopReason;
        bool callsNext;
    };
    const Case cases[] = {
        {State::Playing, State::Buffering, Reason::NotStopped, true},
        {State::Ready, State::Buffering, Reason::NotStopped, false},
        {State::Paused, State::Buffering, Reason::NotStopped, false},
        {State::Stopped, State::Buffering, Reason::EndOfQueue, false},
        {State::Buffering, State::Buffering, Reason::NotStopped, false},
        {State::Error, State::Buffering, Reason::Error, false},
        {State::Playing, State::Paused, Reason::NotStopped, false},
        {State::Buffering, State::Playing, Reason::NotStopped, false},
        // The song played out and the player stopped before the event was handled.
        {State::Playing, State::Stopped, Reason::EndOfQueue, true},
        {State::Buffering, State::Stopped, Reason::EndOfQueue, false},
        {State::Playing, State::Stopped, Reason::StopRequested, false},
        {State::Playing, State::Stopped, Reason::ResourcesReleased, false},
        {State::Playing, State::Error, Reason::Error, false},
    };
    for (const auto& c : cases) {
        player->played.clear();
        player->currentStopReason = c.stopReason;
        delegate->stateChanged(nullptr, c.state, c.previous);
        EXPECT_EQ(player->played.size(), c.callsNext ? 1u : 0u)
            << static_cast<int>(c.previous) << " -> " << static_cast<int>(c.state) << " reason "
            << static_cast<int>(c.stopReason);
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
