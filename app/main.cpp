// ondabar: the tray radio client.

#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/DefConfig.h"
#include "app/EmbeddedStation.h"
#include "app/EngineAudioPlayer.h"
#include "app/LaunchAtLogin.h"
#include "app/OndabarApp.h"
#include "app/StationDirectory.h"
#include "app/platform/QtMainQueue.h"
#include "app/platform/QtText.h"
#include "app/views/TerminalMenuView.h"
#include "app/views/TrayModuleLoader.h"
#include "platform/CurlLibrary.h"
#include "platform/Log.h"
#include "platform/TerminalText.h"
#include "station/StationsFile.h"

#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ONDABAR_VERSION
#define ONDABAR_VERSION "0"
#endif

namespace {

using namespace ondabar;

int usageError(const QString& message) {
    std::fprintf(stderr, "ondabar: %s\nTry 'ondabar --help' for more information.\n", qPrintable(message));
    return 2;
}

// `--launch-at-login on|off`: stores the choice, writes or removes the autostart entry, says so.
int setLaunchAtLogin(bool enabled) {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    QString error;
    if (ec || !LaunchAtLogin::set(*DefConfig::sharedInstance().defaults(), enabled, program, &error)) {
        std::fprintf(stderr, "ondabar: %s\n", ec ? ec.message().c_str() : qPrintable(error));
        return 1;
    }
    const std::string file = LaunchAtLogin::autostartFile().string();
    if (enabled) {
        std::printf("Ondabar starts with your desktop session (%s)\n", file.c_str());
    } else {
        std::printf("Ondabar no longer starts with your desktop session\n");
    }
    return 0;
}

// `--add-station URL [--name NAME]`: adds the station to the stations file, or says why not.
int addStationAndLeave(const CommandLine& arguments) {
    const std::filesystem::path file = arguments.stationsFile.isEmpty()
                                           ? EmbeddedStation::standardStationsFile()
                                           : std::filesystem::path(arguments.stationsFile.toStdString());
    const station::LiveStation added{arguments.stationName.toStdString(),
                                     arguments.addStation->toStdString()};
    std::string error;
    if (!station::addStationToFile(file, added, &error)) {
        std::fprintf(stderr, "ondabar: %s\n", error.c_str());
        return 1;
    }
    std::printf("Added %s to your stations (%s)\n", added.url.c_str(), file.c_str());
    return 0;
}

// `--find TEXT`: the directory's stations, one numbered entry each with its stream.
int findAndLeave(int argc, char** argv, const CommandLine& arguments) {
    QCoreApplication app(argc, argv);
    installMainQueue(std::make_shared<QtMainQueue>(&app));
    QString refusal;
    const auto base = directory::configuredBaseUrl(&refusal);
    if (!base) {
        std::fprintf(stderr, "ondabar: %s\n", qPrintable(refusal));
        installMainQueue(nullptr);
        return 1;
    }
    int status = 0;
    directory::search(
        *base, {*arguments.find, arguments.findTag, arguments.findCountry},
        [](const directory::Results& results) {
            int number = 0;
            for (const directory::Station& station : results.stations) {
                std::printf("%2d. %s\n    %s\n", ++number, qPrintable(directory::describe(station)),
                            qPrintable(station.url));
            }
            if (results.stations.isEmpty())
                std::printf("No station found.\n");
            if (results.hiddenBroken > 0)
                std::printf("(%d more not shown: the directory found them broken)\n", results.hiddenBroken);
            QCoreApplication::exit(0);
        },
        [&status](const QString& reason) {
            std::fprintf(stderr, "ondabar: %s\n", qPrintable(reason));
            status = 1;
            QCoreApplication::exit(1);
        });
    QCoreApplication::exec();
    installMainQueue(nullptr);
    return status;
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

// Runs this program again in the same process (the same process id) with `--tui` added, so that
// the terminal menu starts without the tray's GUI libraries. Returns only when that failed, with
// the exit status.
int restartInTerminal(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(const_cast<char*>("--tui"));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    const std::string reason = std::strerror(errno);
    logf("Cannot restart for the terminal menu (%@)", reason);
    std::fprintf(stderr, "ondabar: cannot restart for the terminal menu (%s); run ondabar --tui\n",
                 reason.c_str());
    return 1;
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    QStringList argumentList;
    for (int i = 0; i < argc; ++i) {
        argumentList << QString::fromLocal8Bit(argv[i]);
    }
    const CommandLineResult parsed = parseCommandLine(argumentList, QStringLiteral(ONDABAR_VERSION));
    if (!parsed.arguments) {
        std::fputs(qPrintable(parsed.out), stdout);
        std::fputs(qPrintable(parsed.err), stderr);
        return parsed.exitStatus;
    }
    const CommandLine& arguments = *parsed.arguments;
    setLogIdentity("ondabar");
    setLogVerbose(arguments.verbose);
    if (arguments.launchAtLogin) {
        return setLaunchAtLogin(*arguments.launchAtLogin);
    }
    if (arguments.addStation) {
        return addStationAndLeave(arguments);
    }
    if (arguments.find) {
        return findAndLeave(argc, argv, arguments);
    }

    // The tray needs Qt's GUI, which lives in the tray module; the terminal menu runs without it.
    bool tui = arguments.tui;
    if (!tui && !displayReachable()) {
        noticef("No display is reachable; showing the menu in the terminal");
        tui = true;
    }
    const TrayModule* tray = nullptr;
    if (!tui) {
        std::string error;
        tray = TrayModuleLoader::load(&error);
        if (!tray) {
            noticef("The tray cannot be shown (%@); showing the menu in the terminal", error);
            tui = true;
        }
    }
    const std::vector<std::string> programArguments(argv, argv + argc);

    // The radio service: the command line, else the preference, else our own. Our own starts
    // before Qt does, so that a demo library that has to be made first is made by a copy of a
    // process that runs no other threads yet.
    QString serviceUrl;
    std::unique_ptr<EmbeddedStation> station;
    const QString configured = !arguments.serviceUrl.isEmpty()
                                   ? arguments.serviceUrl
                                   : DefConfig::sharedInstance()
                                         .defaults()
                                         ->stringForKey(QStringLiteral("serviceBaseURL"))
                                         .value_or(QString());
    if (!arguments.demo && arguments.stationsFile.isEmpty() && !configured.isEmpty()) {
        serviceUrl = serviceUrlFrom(configured);
        if (serviceUrl.isEmpty()) {
            if (!arguments.serviceUrl.isEmpty()) {
                return usageError(QStringLiteral("--service-url needs an http or https URL with a host"));
            }
            logf("The preference serviceBaseURL (%@) is not an http or https URL; using the built-in service",
                 text(configured));
        }
    }
    if (serviceUrl.isEmpty()) {
        std::string error;
        station = EmbeddedStation::start(arguments.demo ? EmbeddedStation::Library::Demo
                                                        : EmbeddedStation::Library::MusicFolderOrDemo,
                                         arguments.stationsFile.toStdString(), &error);
        if (station) {
            serviceUrl = station->baseUrl();
        } else {
            std::fprintf(stderr, "ondabar: the built-in radio service did not start: %s\n",
                         printableOnTerminal(error).c_str());
            return 1;
        }
    }

    preloadCurl(); // after the station's start, which may fork: libcurl loads while Qt starts
    std::unique_ptr<QCoreApplication> application(
        tray ? tray->createApplication(argc, argv, &TrayModuleLoader::host()) : new OndabarApp(argc, argv));
    QCoreApplication& app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("ondabar"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ONDABAR_VERSION));

    if (tray && !tray->isStatusAreaAvailable()) {
        noticef("The desktop shows no status area (tray); showing the menu in the terminal");
        station.reset();
        application.reset();
        waitForCurlPreload(); // should the exec fail, the return must not exit mid-load
        return restartInTerminal(programArguments);
    }
    installMainQueue(std::make_shared<QtMainQueue>(&app));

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
    options.makeStatusItem = [tray](std::shared_ptr<Menu> menu) -> std::unique_ptr<StatusView> {
        if (!tray) {
            return std::make_unique<TerminalMenuView>(std::move(menu), QStringLiteral("Ondabar"));
        }
        return tray->createStatusView(std::move(menu), QStringLiteral("Ondabar"));
    };
    if (station) {
        // "My stations" edits the file the built-in service serves, which lists an edit at once.
        options.stationsFile = station->stationsFile();
        EmbeddedStation* served = station.get(); // outlives the delegate
        options.serveStations = [served](std::vector<station::LiveStation> stations) {
            served->setStations(std::move(stations));
        };
    }
    auto delegate = AppDelegate::create(std::move(options));
    OndabarApp::setDelegate(delegate);

    QTimer::singleShot(0, &app, [&] { delegate->applicationDidFinishLaunching(); });

    const int status = QCoreApplication::exec();
    delegate->applicationWillTerminate();
    delegate.reset();
    installMainQueue(nullptr);
    application.reset();
    station.reset();
    waitForCurlPreload(); // a client that quits at once must not exit in the middle of the load
    return status;
}
