// ondabar-station: a small radio service over a music folder or a generated demo library.

#include "platform/Log.h"
#include "station/DemoLibrary.h"
#include "station/Station.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ondabar;
using namespace ondabar::station;

// Status 2 marks a wrong command line; 1 is for a correct one whose stations, demo library or
// server could not be set up.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

const char* kUsage =
    "Usage: ondabar-station [OPTION]...\n"
    "Serves a radio service over a music folder: every subfolder is a channel, and each stream\n"
    "of a stations file a live channel.\n"
    "\n"
    "Options:\n"
    "  --music DIR         the music folder (default: $XDG_MUSIC_DIR or ~/Music)\n"
    "  --demo              serve a generated demo library (cached under\n"
    "                      $XDG_CACHE_HOME/ondabar/demo)\n"
    "  --stations FILE     serve each http(s) stream of an M3U or PLS file as a live\n"
    "                      channel (repeatable); alone, only the stations are served\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:0, a free port)\n"
    "  --public-url URL    where clients reach the station, e.g. https://radio.example;\n"
    "                      song links start with it (default: the listening address)\n"
    "  --behind-proxy      let the web server in front (nginx) send the audio and\n"
    "                      picture files; needs --public-url\n"
    "  --icecast URL       publish each channel as a source to the Icecast mount\n"
    "                      /PREFIX-ID, e.g. http://source@127.0.0.1:8000/ondabar; the\n"
    "                      password comes from --icecast-password-file FILE (its first\n"
    "                      line) or the environment variable ONDABAR_ICECAST_PASSWORD,\n"
    "                      never from the URL\n"
    "  --icecast-public-url URL\n"
    "                      where listeners reach the mounts (Icecast, or its relays);\n"
    "                      default: the --icecast server\n"
    "  --verbose           copy log lines to stderr\n"
    "  --help              show this help\n"
    "  --version           show the version\n";

struct Arguments {
    std::string musicFolder;
    std::vector<std::string> stationFiles;
    bool isDemo = false;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string publicUrl;
    bool isBehindProxy = false;
    bool isVerbose = false;
    std::string icecastUrl;
    std::string icecastPasswordFile;
    std::string icecastPublicUrl;
};

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:8080" gives
// "::1" and 8080. `arguments` is left untouched when the text is refused.
bool parseListen(const std::string& text, Arguments& arguments) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string portText = text.substr(colon + 1);
    // The length and digit checks come before std::stoul, which would otherwise throw on text that
    // is no number or is too large. "99999" passes them and fails the range check; port 0 is
    // accepted and means a free port.
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos || std::stoul(portText) > 65535) {
        return false;
    }
    arguments.host = host;
    arguments.port = static_cast<uint16_t>(std::stoul(portText));
    return true;
}

// A relative XDG_MUSIC_DIR is ignored, since it would depend on the working directory. Without
// HOME the answer is "/Music".
std::string defaultMusicFolder() {
    if (const char* music = std::getenv("XDG_MUSIC_DIR"); music && music[0] == '/') {
        return music;
    }
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "") + "/Music";
}

// Returns the exit status so that main can print and leave in one statement.
int usageError(const std::string& message) {
    std::fprintf(stderr, "ondabar-station: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Every waiting connection costs a descriptor: the soft limit (often 1024) goes up to the hard
// one, as servers do, so a crowd of idle clients meets the station's own limits first.
void raiseDescriptorLimit() {
    rlimit limit{};
    // Failure is not reported: the program carries on with the limit it already has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("ondabar-station %s\n", ONDABAR_VERSION);
            return 0;
        } else if (arg == "--demo") {
            arguments.isDemo = true;
        } else if (arg == "--verbose") {
            arguments.isVerbose = true;
        } else if (arg == "--behind-proxy") {
            arguments.isBehindProxy = true;
        } else if (arg == "--public-url") {
            if (!value(arguments.publicUrl) || normalisedPublicUrl(arguments.publicUrl).empty()) {
                return usageError("--public-url needs an http or https URL, e.g. https://radio.example");
            }
        } else if (arg == "--music") {
            if (!value(arguments.musicFolder) || arguments.musicFolder.empty()) {
                return usageError("--music needs a folder");
            }
        } else if (arg == "--stations") {
            if (!value(text) || text.empty()) {
                return usageError("--stations needs a file");
            }
            arguments.stationFiles.push_back(text);
        } else if (arg == "--icecast") {
            if (!value(arguments.icecastUrl) || arguments.icecastUrl.empty()) {
                return usageError("--icecast needs a URL, e.g. http://source@127.0.0.1:8000/ondabar");
            }
        } else if (arg == "--icecast-password-file") {
            if (!value(arguments.icecastPasswordFile) || arguments.icecastPasswordFile.empty()) {
                return usageError("--icecast-password-file needs a file");
            }
        } else if (arg == "--icecast-public-url") {
            if (!value(arguments.icecastPublicUrl) ||
                normalisedPublicUrl(arguments.icecastPublicUrl).empty()) {
                return usageError(
                    "--icecast-public-url needs an http or https URL, e.g. https://radio.example:8000");
            }
        } else if (arg == "--listen") {
            if (!value(text) || !parseListen(text, arguments)) {
                return usageError("--listen needs HOST:PORT, e.g. 127.0.0.1:8080");
            }
        } else {
            return usageError("unknown argument: " + arg);
        }
    }
    if (arguments.isDemo && !arguments.musicFolder.empty()) {
        return usageError("--music and --demo exclude each other");
    }
    if (arguments.isBehindProxy && arguments.publicUrl.empty()) {
        return usageError("--behind-proxy needs --public-url (the web server's address)");
    }
    std::optional<IcecastTarget> icecast;
    if (arguments.icecastUrl.empty()) {
        if (!arguments.icecastPasswordFile.empty() || !arguments.icecastPublicUrl.empty()) {
            return usageError("--icecast-password-file and --icecast-public-url go with --icecast");
        }
        forgetIcecastPasswordVariable();
    } else {
        std::string problem;
        icecast = parseIcecastUrl(arguments.icecastUrl, &problem);
        if (!icecast) {
            forgetIcecastPasswordVariable();
            return usageError(problem);
        }
        const std::optional<std::string> password =
            readIcecastPassword(arguments.icecastPasswordFile, &problem);
        if (!password) {
            std::fprintf(stderr, "ondabar-station: %s\n", problem.c_str());
            return arguments.icecastPasswordFile.empty() ? kExitUsage : kExitFailure;
        }
        icecast->password = *password;
        if (!arguments.icecastPublicUrl.empty()) {
            icecast->publicUrl = normalisedPublicUrl(arguments.icecastPublicUrl);
        }
    }
    raiseDescriptorLimit();
    setLogIdentity("ondabar-station");
    setLogVerbose(arguments.isVerbose);

    // SIGINT and SIGTERM are taken by sigwait below; every thread started from here on inherits
    // the blocked mask, so the signals reach only the main thread's wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    StationOptions options;
    options.host = arguments.host;
    options.port = arguments.port;
    for (const std::string& file : arguments.stationFiles) {
        auto stations = readStationsFile(file, &error);
        if (!stations) {
            std::fprintf(stderr, "ondabar-station: %s\n", error.c_str());
            return kExitFailure;
        }
        options.stations.insert(options.stations.end(), stations->begin(), stations->end());
    }
    // With stations and no music folder asked for, the stations are all there is.
    const bool stationsOnly = !options.stations.empty() && !arguments.isDemo && arguments.musicFolder.empty();

    std::string folder = arguments.musicFolder;
    if (arguments.isDemo) {
        DemoOptions demo;
        const bool isTerminal = ::isatty(STDERR_FILENO);
        demo.progress = [isTerminal](int done, int total) {
            if (isTerminal) {
                std::fprintf(stderr, "\rgenerating the demo library: %d/%d songs", done, total);
                if (done == total) {
                    std::fputc('\n', stderr);
                }
            } else if (done == total) {
                std::fprintf(stderr, "generated the demo library: %d songs\n", total);
            }
        };
        const auto path = ensureDemoLibrary(defaultCacheFolder(), demo, &error);
        if (!path) {
            std::fprintf(stderr, "ondabar-station: demo library: %s\n", error.c_str());
            return kExitFailure;
        }
        folder = path->string();
        // A stop asked for while the library was being made is honoured now.
        const timespec noWait{0, 0};
        if (sigtimedwait(&stopSignals, nullptr, &noWait) > 0) {
            return 0;
        }
    } else if (folder.empty() && !stationsOnly) {
        folder = defaultMusicFolder();
    }

    options.publicUrl = arguments.publicUrl;
    options.isBehindProxy = arguments.isBehindProxy;
    options.icecast = std::move(icecast);
    const auto station = stationsOnly
                             ? Station::start(std::make_shared<const MusicLibrary>(), options, &error)
                             : Station::start(std::filesystem::path(folder), options, &error);
    if (!station) {
        std::fprintf(stderr, "ondabar-station: %s%s\n", error.c_str(),
                     arguments.musicFolder.empty() && !arguments.isDemo && !stationsOnly
                         ? " (choose one with --music DIR, or --demo)"
                         : "");
        return kExitFailure;
    }
    size_t songCount = 0;
    for (const Channel& channel : station->library().channels()) {
        songCount += channel.songIndexes.size();
    }
    if (!stationsOnly) {
        noticef("serving %@: %d channels, %d songs", folder,
                static_cast<int>(station->library().channels().size()), static_cast<int>(songCount));
    }
    if (!options.stations.empty()) {
        noticef("serving %d stations", static_cast<int>(options.stations.size()));
    }
    if (arguments.host != "127.0.0.1" && arguments.host != "::1" && arguments.host != "localhost") {
        std::fprintf(stderr,
                     "ondabar-station: note: listening on %s, not only on this computer; anyone who can "
                     "reach it can play the music folder\n",
                     arguments.host.c_str());
    }
    for (const IcecastPublisher::Mount& mount : station->icecastMounts()) {
        logf("publishing channel %@ to %@%@, for listeners at %@", mount.channelId,
             options.icecast->description(), mount.path, mount.publicUrl);
    }
    if (arguments.isBehindProxy) {
        logf("behind a proxy: files go out through its %@ location, mapped to %@",
             std::string(kProxyLibraryLocation), station->library().root().string());
    }
    std::printf("listening on %s\n", station->baseUrl().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    logf("stopping on signal %d", received);
    station->stop();
    return 0;
}
