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

#include <curl/curl.h>
#include <mpg123.h>
#include <pulse/simple.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Player {
    mpg123_handle* decoder = nullptr;
    pa_simple* stream = nullptr;
    std::vector<unsigned char> pcm = std::vector<unsigned char>(64 * 1024);
};

size_t onBytes(char* data, size_t size, size_t count, void* user) {
    auto& player = *static_cast<Player*>(user);
    const size_t bytes = size * count;
    int result = mpg123_feed(player.decoder, reinterpret_cast<unsigned char*>(data), bytes);
    while (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
        size_t done = 0;
        result = mpg123_read(player.decoder, player.pcm.data(), player.pcm.size(), &done);
        if (done > 0 && pa_simple_write(player.stream, player.pcm.data(), done, nullptr) < 0)
            return 0;
    }
    return result == MPG123_NEED_MORE ? bytes : 0;
}

// Plays the URL to its end; false when a library could not be set up.
bool play(const char* url) {
    Player player;
    int error = 0;
    player.decoder = mpg123_new(nullptr, &error);
    if (!player.decoder || mpg123_open_feed(player.decoder) != MPG123_OK)
        return false;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
    player.stream = pa_simple_new(nullptr, "floor", PA_STREAM_PLAYBACK, nullptr, "floor", &spec, nullptr,
                                  nullptr, &error);
    if (!player.stream)
        return false;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* transfer = curl_easy_init();
    curl_easy_setopt(transfer, CURLOPT_URL, url);
    curl_easy_setopt(transfer, CURLOPT_WRITEFUNCTION, onBytes);
    curl_easy_setopt(transfer, CURLOPT_WRITEDATA, &player);
    const CURLcode code = curl_easy_perform(transfer);
    curl_easy_cleanup(transfer);
    pa_simple_free(player.stream);
    mpg123_delete(player.decoder);
    return code == CURLE_OK;
}

} // namespace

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
        if (!play(url))
            std::fprintf(stderr, "tray_memory_floor: no decoder, sound server or transfer\n");
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int status = QApplication::exec();
    player.join();
    return status;
}
