// The memory floor of the tray client's libraries: a Qt application with the session bus and a
// network access manager (as the client has), which plays one MP3 URL the way
// bench/player_memory's floor does (one libcurl transfer, libmpg123, one PulseAudio stream) on a
// thread of its own. Built twice: `tray_memory_floor` is a Qt Widgets application with a menu (the
// tray), `tray_memory_floor_core` a QCoreApplication without Qt's GUI libraries (the terminal
// menu). bench/tray/run.sh --mode floor measures both next to the client.
//
//   tray_memory_floor URL
//   tray_memory_floor_core URL
#ifdef TRAY_FLOOR_WIDGETS
#include <QApplication>
#include <QMenu>
#else
#include <QCoreApplication>
#endif
#include <QDBusConnection>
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
#ifdef TRAY_FLOOR_WIDGETS
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QMenu menu;
    menu.addAction(QStringLiteral("Play"));
    menu.addAction(QStringLiteral("Quit"));
#else
    QCoreApplication app(argc, argv);
#endif
    QNetworkAccessManager network;
    QDBusConnection::sessionBus().isConnected();
    const char* url = argv[1];
    std::thread player([url] {
        std::string error;
        if (!floorplayback::play(url, error))
            std::fprintf(stderr, "tray_memory_floor: %s\n", error.c_str());
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int status = QCoreApplication::exec();
    player.join();
    return status;
}
