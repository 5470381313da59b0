// A real Icecast 2 on loopback with two live mounts, for the network bench:
//   icecastlive [--mp3-kbps N] [--aac-kbps N]
// /mp3 (MPEG audio layer III) and /aac (AAC in ADTS) are each fed by an ffmpeg encoder of its
// own, in real time, from a generated test signal with no silence in it (440 Hz on the left,
// 659 Hz on the right, each at -18 dBFS), so any silence a player records is a gap of its own.
// Icecast and the encoders are started through the tests' IcecastServer harness (as the
// icecast2 account when run as root) and stopped by their PIDs.
//
// Prints "listening on PORT" once both mounts stream. SIGHUP restarts Icecast and its encoders
// on the same port, as a station's server restarted by its operator, and prints
// "restarted down_s=D icecast_s=I": seconds from the stop until both mounts streamed again, and
// until Icecast answered. SIGINT or SIGTERM stops everything.

#include "tests/common/IcecastServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using ondabar::testing::IcecastServer;

namespace {

struct LiveMount {
    const char* name;
    const char* codec;
    const char* muxer;
    const char* contentType;
    int kbps;
};

// The encoder of one mount: the test signal, made and encoded in real time (-re), sent to Icecast.
std::vector<std::string> encoder(const IcecastServer& icecast, const LiveMount& m) {
    std::vector<std::string> argv = {
        "ffmpeg",    "-hide_banner",
        "-loglevel", "error",
        "-nostdin",  "-re",
        "-f",        "lavfi",
        "-i",        "sine=f=440:r=44100[l];sine=f=659:r=44100[r];[l][r]amerge=inputs=2[out0]",
        "-c:a",      m.codec,
        "-b:a",      std::to_string(m.kbps) + "k"};
    if (std::string_view(m.muxer) == "mp3")
        argv.insert(argv.end(), {"-write_xing", "0", "-id3v2_version", "0"});
    argv.insert(argv.end(), {"-content_type", m.contentType, "-f", m.muxer,
                             "icecast://source:" + icecast.sourcePassword() +
                                 "@127.0.0.1:" + std::to_string(icecast.port()) + m.name});
    return argv;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<LiveMount> mounts = {{"/mp3", "libmp3lame", "mp3", "audio/mpeg", 128},
                                     {"/aac", "aac", "adts", "audio/aac", 128}};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 < argc && (arg == "--mp3-kbps" || arg == "--aac-kbps")) {
            mounts[arg == "--mp3-kbps" ? 0 : 1].kbps = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: icecastlive [--mp3-kbps N] [--aac-kbps N]\n");
            return 2;
        }
    }
    if (!IcecastServer::available()) {
        std::fprintf(stderr, "icecastlive: needs icecast2 and ffmpeg\n");
        return 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // the children start with none blocked

    IcecastServer icecast;
    const auto startSources = [&] {
        for (const auto& m : mounts)
            if (!icecast.startSourceProgram(m.name, encoder(icecast, m)))
                return false;
        return true;
    };
    std::vector<IcecastServer::Mount> names;
    for (const auto& m : mounts)
        names.push_back({m.name, 0});
    if (!icecast.start(names) || !startSources()) {
        std::fprintf(stderr, "icecastlive: Icecast did not come up:\n%s\n", icecast.errorLog().c_str());
        return 1;
    }
    std::printf("listening on %u\n", icecast.port());
    std::fflush(stdout);

    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) {
        const auto stopped = std::chrono::steady_clock::now();
        if (!icecast.restart()) {
            std::fprintf(stderr, "icecastlive: Icecast did not come back:\n%s\n", icecast.errorLog().c_str());
            return 1;
        }
        const double icecastSeconds = since(stopped);
        if (!startSources()) {
            std::fprintf(stderr, "icecastlive: the encoders did not come back:\n%s\n",
                         icecast.errorLog().c_str());
            return 1;
        }
        std::printf("restarted down_s=%.3f icecast_s=%.3f\n", since(stopped), icecastSeconds);
        std::fflush(stdout);
    }
    icecast.stop();
    return 0;
}
