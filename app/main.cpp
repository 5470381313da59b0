// ondabar: the tray radio client.

#include "app/AppDelegate.h"
#include "app/DefConfig.h"
#include "app/EmbeddedStation.h"
#include "app/EngineAudioPlayer.h"
#include "app/OndabarApp.h"
#include "app/platform/QtMainQueue.h"
#include "app/platform/QtText.h"
#include "app/platform/StatusItem.h"
#include "app/platform/TerminalMenuView.h"
#include "platform/Log.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ONDABAR_VERSION
#define ONDABAR_VERSION "0"
#endif

namespace {

using namespace ondabar;

const char* kUsage =
    "Usage: ondabar [--demo] [--tui] [--service-url URL] [--stations FILE] [--verbose] [--help]\n"
    "               [--version]\n"
    "Internet radio in the status area of the desktop.\n"
    "\n"
    "  --demo             play the generated demo library from the built-in radio service\n"
    "  --tui              show the menu in this terminal instead of the status area\n"
    "                     (chosen by itself when there is no display or status area);\n"
    "                     keys: p play/pause, n next, h channels (1-9 choose, Esc close), q quit\n"
    "  --service-url URL  the radio service to use (also the preference \"serviceBaseURL\");\n"
    "                     without one, a built-in service plays your music folder, or the demo\n"
    "  --stations FILE    for this run, the built-in service's own stations come from FILE (an\n"
    "                     M3U or PLS of station URLs) instead of ~/.config/ondabar/stations.m3u\n"
    "  --verbose          copy log lines to stderr\n";

struct Arguments {
    bool demo = false;
    bool tui = false;
    bool verbose = false;
    std::string serviceUrl;
    std::string stationsFile;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "ondabar: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Parses the command line; returns an exit status to leave with, or -1 to run.
int parse(int argc, char** argv, Arguments& arguments) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("ondabar %s\n", ONDABAR_VERSION);
            return 0;
        }
        if (arg == "--demo") {
            arguments.demo = true;
        } else if (arg == "--tui") {
            arguments.tui = true;
        } else if (arg == "--verbose") {
            arguments.verbose = true;
        } else if (arg == "--stations") {
            if (i + 1 >= argc || !*argv[i + 1]) {
                return usageError("--stations needs a file");
            }
            arguments.stationsFile = argv[++i];
        } else if (arg == "--service-url" || arg.rfind("--service-url=", 0) == 0) {
            if (arg == "--service-url") {
                if (i + 1 >= argc) {
                    return usageError("--service-url needs a URL");
                }
                arguments.serviceUrl = argv[++i];
            } else {
                arguments.serviceUrl = arg.substr(std::strlen("--service-url="));
            }
        } else {
            return usageError("unknown argument: " + arg);
        }
    }
    if (arguments.demo && !arguments.serviceUrl.empty()) {
        return usageError("--demo and --service-url exclude each other");
    }
    if (!arguments.stationsFile.empty() && !arguments.serviceUrl.empty()) {
        return usageError("--stations is for the built-in service; it excludes --service-url");
    }
    return -1;
}

// An http(s) URL with a host, without the trailing slash; empty when it is not one.
QString serviceUrlFrom(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
        return {};
    }
    QString base = text.trimmed();
    while (base.endsWith('/')) {
        base.chop(1);
    }
    return base;
}

// True when a local socket at `path` accepts a connection (`abstract`: in the abstract namespace).
bool socketAnswers(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return answered;
}

// Whether a display server answers, so that Qt's desktop platform can start (it aborts the process
// when it cannot connect). Remote X displays ("host:0") are taken on trust.
bool displayReachable() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) {
        return true; // the user chose the platform
    }
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        std::string path = wayland;
        if (path[0] != '/') {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            path = std::string(runtime ? runtime : "") + "/" + path;
        }
        if (socketAnswers(path, false)) {
            return true;
        }
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return false;
    }
    std::string text = display;
    if (text.rfind("unix:", 0) == 0) {
        text = text.substr(4);
    }
    if (text.empty() || text[0] != ':') {
        return true;
    }
    const std::string number =
        text.substr(1, text.find('.') == std::string::npos ? std::string::npos : text.find('.') - 1);
    const std::string path = "/tmp/.X11-unix/X" + number;
    return socketAnswers(path, false) || socketAnswers(path, true);
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (const int status = parse(argc, argv, arguments); status >= 0) {
        return status;
    }
    setLogIdentity("ondabar");
    setLogVerbose(arguments.verbose);

    bool tui = arguments.tui;
    if (!tui && !displayReachable()) {
        logf("No display is reachable; showing the menu in the terminal");
        tui = true;
    }
    if (tui && !std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    OndabarApp app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ondabar"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ONDABAR_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("ondabar"));
    QApplication::setQuitOnLastWindowClosed(false);
    installMainQueue(std::make_shared<QtMainQueue>(&app));

    if (!tui && !StatusItem::isAvailable()) {
        logf("The desktop shows no status area (tray); showing the menu in the terminal");
        tui = true;
    }

    // The radio service: the command line, else the preference, else our own.
    QString serviceUrl;
    std::unique_ptr<EmbeddedStation> station;
    const QString configured = !arguments.serviceUrl.empty()
                                   ? QString::fromStdString(arguments.serviceUrl)
                                   : DefConfig::sharedInstance()
                                         .defaults()
                                         ->stringForKey(QStringLiteral("serviceBaseURL"))
                                         .value_or(QString());
    if (!arguments.demo && arguments.stationsFile.empty() && !configured.isEmpty()) {
        serviceUrl = serviceUrlFrom(configured);
        if (serviceUrl.isEmpty()) {
            if (!arguments.serviceUrl.empty()) {
                return usageError("--service-url needs an http or https URL with a host");
            }
            logf("The preference serviceBaseURL (%@) is not an http or https URL; using the built-in service",
                 text(configured));
        }
    }
    if (serviceUrl.isEmpty()) {
        station = EmbeddedStation::start(arguments.demo ? EmbeddedStation::Library::Demo
                                                        : EmbeddedStation::Library::MusicFolderOrDemo,
                                         arguments.stationsFile);
        if (station) {
            serviceUrl = station->baseUrl();
        } else {
            std::fprintf(stderr, "ondabar: the built-in radio service did not start; see the log\n");
            return 1;
        }
    }

    // SIGINT and SIGTERM end the event loop, so the terminal is restored on the way out.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    AppDelegateOptions options;
    options.serviceBaseURL = serviceUrl;
    options.makePlayer = [] { return std::make_shared<EngineAudioPlayer>(); };
    options.showStatusItem = !tui;
    auto delegate = AppDelegate::create(std::move(options));
    app.setDelegate(delegate);

    std::unique_ptr<TerminalMenuView> view;
    QTimer::singleShot(0, &app, [&] {
        delegate->applicationDidFinishLaunching();
        if (tui) {
            // The menu owns the terminal; log lines go to the system log only (or, with
            // --verbose, to stderr as well).
            setLogQuietOnTerminal(true);
            view = std::make_unique<TerminalMenuView>(delegate->menu.get(), QStringLiteral("Ondabar"));
            view->start();
        }
    });

    const int status = QApplication::exec();
    view.reset();
    delegate->applicationWillTerminate();
    delegate.reset();
    installMainQueue(nullptr);
    station.reset();
    return status;
}
