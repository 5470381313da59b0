#pragma once

#include "app/AppDelegate.h"
#include "app/DefConfig.h"
#include "tests/app/AppTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace ondabar::test {

// A controller with a scripted player against a scripted radio service: channels "1", "2" and
// "3" (plus a "My" channel and two unusable records); each next-song answer names its channel and
// a serial number.
class AppFixture : public ::testing::Test {
protected:
    // The handler runs only once the event loop serves a request, by which time the members
    // declared after `server` are built. It calls the virtual `answer`, so a derived fixture can
    // replace the routing.
    AppFixture()
        : server([this](const ScriptedHttpServer::Request& request) { return answer(request); }) {}

    // Drops the delegate first, then lets leftover events run while the server, the log and the
    // preferences still exist.
    ~AppFixture() override {
        if (delegate) {
            delegate.reset();
            spinFor(20);
        }
    }

    // Tests rely on details here: the null `cover` must vanish from the saved copy, and the saved
    // list is read by index, so Uno has to stay second.
    static QByteArray defaultChannels() {
        return R"({"channels":[
            {"channel_id":"0","name":"Mine","abbr_en":"My","seq_id":0},
            {"channel_id":"1","name":"Uno","abbr_en":"One","seq_id":1,"cover":null},
            {"channel_id":"2","name":"Due","abbr_en":"Two"},
            {"channel_id":3,"name":"Numeric id"},
            {"name":"No id"},
            {"channel_id":"3","name":"Tre"}]})";
    }

    virtual ScriptedHttpServer::Response answer(const ScriptedHttpServer::Request& request) {
        if (request.path() == "/j/app/radio/channels") {
            return channelsAnswer ? channelsAnswer(request) : ScriptedHttpServer::json(defaultChannels());
        }
        if (request.path() == "/j/app/radio/people") {
            // A scripted answer must raise `songSerial` itself if the test then waits for the next
            // number.
            if (songAnswer) {
                return songAnswer(request);
            }
            return ScriptedHttpServer::json(songJson(channelOf(request), ++songSerial));
        }
        return ScriptedHttpServer::json("{}", 404, "Not Found");
    }

    static QString channelOf(const ScriptedHttpServer::Request& request) {
        return QUrlQuery(QString::fromUtf8(request.query())).queryItemValue("channel", QUrl::FullyDecoded);
    }
    // Channel "3" with serial 2 gives /audio/3-2.mp3, "Artist 3-2" and "Title 3-2"; the picture
    // carries the serial alone.
    static QByteArray songJson(const QString& channel, int serial) {
        const QString url = QStringLiteral("http://127.0.0.1:9/audio/%1-%2.mp3").arg(channel).arg(serial);
        return QJsonDocument(
                   QJsonObject{
                       {"r", 0},
                       {"song", QJsonArray{QJsonObject{
                                    {"url", url},
                                    {"picture", QStringLiteral("http://127.0.0.1:9/p/%1.png").arg(serial)},
                                    {"artist", QStringLiteral("Artist %1-%2").arg(channel).arg(serial)},
                                    {"title", QStringLiteral("Title %1-%2").arg(channel).arg(serial)}}}}})
            .toJson(QJsonDocument::Compact);
    }

    void launch(bool withBus = true) {
        AppDelegateOptions options = extraOptions;
        options.serviceBaseURL = server.baseUrl() + "/";
        options.makePlayer = [this] { return player; };
        options.terminate = [this] { ++terminations; };
        if (!withBus) {
            options.bus = QDBusConnection(QStringLiteral("none"));
        }
        delegate = AppDelegate::create(options);
        delegate->applicationDidFinishLaunching();
    }

    // Launches a delegate against `baseUrl` that plays through `audio` (the scripted player when
    // none is given), with no status item and no session bus.
    void launchWithoutBus(const QString& baseUrl, std::shared_ptr<AudioPlayerPort> audio = nullptr) {
        AppDelegateOptions options = extraOptions;
        options.serviceBaseURL = baseUrl;
        options.makePlayer = [this, audio]() -> std::shared_ptr<AudioPlayerPort> {
            return audio ? audio : player;
        };
        options.bus = QDBusConnection(QStringLiteral("none"));
        delegate = AppDelegate::create(options);
        delegate->applicationDidFinishLaunching();
    }

    // The scripted player's audio starts: it reports Playing, as the real one does once the first
    // frames play.
    void audioStarts() {
        player->currentState = RPLAudioPlayerState::Playing;
        delegate->stateChanged(nullptr, RPLAudioPlayerState::Playing, RPLAudioPlayerState::Buffering);
    }

    int peopleRequests() const { return server.countPath("/j/app/radio/people"); }
    // Waits until the n-th next-song answer has been saved.
    bool waitForSavedSong(int serial) {
        return waitUntil([&] {
            const auto url = DefConfig::sharedInstance().getUrl();
            // The dash keeps numbers apart: a URL ending in -11.mp3 does not match serial 1. If a
            // later song has already replaced the n-th, the wait times out.
            return url && url->endsWith(QStringLiteral("-%1.mp3").arg(serial));
        });
    }
    QStringList channelTitles() const {
        QStringList titles;
        for (const auto& a : delegate->hzMenu->items()) {
            titles << a->title();
        }
        return titles;
    }
    QStringList checkedTitles() const {
        QStringList titles;
        for (const auto& a : delegate->hzMenu->items()) {
            if (a->isChecked()) {
                titles << a->title();
            }
        }
        return titles;
    }
    // Returns the first item with that title, or null if there is none. The menu keeps ownership.
    MenuItem* channelItem(const QString& title) const {
        for (const auto& a : delegate->hzMenu->items()) {
            if (a->title() == title) {
                return a.get();
            }
        }
        return nullptr;
    }

    // What a test sets of the options before it launches (a status view, shorter waits).
    AppDelegateOptions extraOptions;
    // Members are destroyed in reverse order, so the preferences outlast the server, the player
    // and the delegate.
    FreshPreferences preferences;
    LogCapture log;
    ScriptedHttpServer server;
    std::function<ScriptedHttpServer::Response(const ScriptedHttpServer::Request&)> channelsAnswer;
    std::function<ScriptedHttpServer::Response(const ScriptedHttpServer::Request&)> songAnswer;
    int songSerial = 0;
    int terminations = 0;
    std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
    std::shared_ptr<AppDelegate> delegate;
};

} // namespace ondabar::test
