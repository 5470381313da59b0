#pragma once

#include "app/AudioPlayerPort.h"
#include "app/views/TrayModule.h"
#include "tests/common/BuildPaths.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TempFolder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class QTcpSocket;

// Text in test failures (found by argument-dependent lookup: QString is in the global namespace).
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace ondabar::test {

// The tray module of this build, which made the tests' application object.
const TrayModule& trayModule();

// Runs the event loop until `done` holds or `timeoutMs` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Runs the event loop for `ms`.
void spinFor(int ms);

// A fresh folder under the test's temporary directory, removed by the destructor.
using TemporaryFolder = testing::TempFolder;

// Replaces the app's preferences with a store in a fresh folder for the lifetime of the object.
class FreshPreferences {
public:
    FreshPreferences();
    ~FreshPreferences();
    std::filesystem::path file() const { return folder_.path() / "preferences.json"; }

private:
    TemporaryFolder folder_;
};

using LogCapture = testing::LogCapture;

// A player whose state the test sets; records what the controller asked of it.
class ScriptedPlayer : public AudioPlayerPort {
public:
    RPLAudioPlayerState state() const override { return currentState; }
    RPLAudioPlayerStopReason stopReason() const override { return currentStopReason; }
    void play(const std::string& urlText) override { played.push_back(urlText); }
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }
    void setDelegate(RPLAudioPlayerDelegate* receiver) override { delegate = receiver; }
    void setVolume(float linearGain) override { volumes.push_back(linearGain); }

    RPLAudioPlayerState currentState = RPLAudioPlayerState::Ready;
    RPLAudioPlayerStopReason currentStopReason = RPLAudioPlayerStopReason::NotStopped;
    std::vector<std::string> played;
    int pauses = 0;
    int resumes = 0;
    std::vector<float> volumes;
    RPLAudioPlayerDelegate* delegate = nullptr;
};

// A one-thread HTTP/1.1 server on 127.0.0.1 (port 0) for scripted answers, run by the test's
// event loop. Every request is answered by `handler` and then the connection is closed.
class ScriptedHttpServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray target;                    // path and query as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray path() const { return target.split('?').first(); }
        QByteArray query() const {
            return target.contains('?') ? target.mid(target.indexOf('?') + 1) : QByteArray();
        }
        bool hasQuery() const { return target.contains('?'); }
    };
    struct Response {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray contentType = "application/json";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> extraHeaders;
        bool held = false; // kept back until releaseHeld(): an answer still on its way
    };
    using Handler = std::function<Response(const Request&)>;

    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer() override;
    QString baseUrl() const;
    const QList<Request>& requests() const { return requests_; }
    int countPath(const QByteArray& path) const;
    void setHandler(Handler handler) { handler_ = std::move(handler); }
    // Sends the first `count` answers kept back so far (all by default), in the order they were
    // asked for.
    void releaseHeld(qsizetype count = -1);
    qsizetype heldCount() const { return held_.size(); }

    static Response json(const QByteArray& body, int status = 200, const QByteArray& reason = "OK");

private:
    void readFrom(QTcpSocket* socket);

    QTcpServer server_;
    Handler handler_;
    QList<Request> requests_;
    QMap<QTcpSocket*, QByteArray> pending_;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> held_;
};

} // namespace ondabar::test
