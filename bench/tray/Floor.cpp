// The memory floor of the tray client's libraries: a Qt Widgets application with a menu, a
// network access manager and the session bus (as the client has), which plays one MP3 URL the
// way bench/player_memory's floor does (one libcurl transfer, libmpg123, one PulseAudio stream)
// on a thread of its own. bench/tray/run.sh --floor measures it next to the client.
//
//   tray_memory_floor URL
#include <QApplication>
#include <QDBusConnection>
#include <QMenu>
#include <QNetworkAccessManager>

#include "bench/player_memory/FloorPlayback.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QMenu menu;
    menu.addAction(QStringLiteral("Play"));
    menu.addAction(QStringLiteral("Quit"));
    QNetworkAccessManager network;
    QDBusConnection::sessionBus().isConnected();
    const char* url = argv[1];
    std::thread player([url] {
        std::string error;
        if (!floorplayback::play(url, error))
            std::fprintf(stderr, "tray_memory_floor: %s\n", error.c_str());
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int status = QApplication::exec();
    player.join();
    return status;
}
