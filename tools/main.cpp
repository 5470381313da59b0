// ondabar-play: a command-line player on the engine. Plays its arguments in order as one queue.

#include "platform/CurlLibrary.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "tools/PlayController.h"
#include "tools/PlayOptions.h"
#include "tools/Terminal.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#ifndef ONDABAR_VERSION
#define ONDABAR_VERSION "0"
#endif

using namespace ondabar;
using namespace ondabar::play;

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    ParseResult parsed = parsePlayOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "ondabar-play: %s\nTry 'ondabar-play --help' for more information.\n",
                     parsed.error.c_str());
        return kExitUsage;
    }
    PlayOptions options = std::move(*parsed.options);
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("ondabar-play %s\n", ONDABAR_VERSION);
        return 0;
    }

    // libcurl and the 28 libraries it brings load on a thread of their own, from here on; the
    // first HTTP open finds them ready. A run of files only never maps them.
    if (mayOpenHttp(options))
        preloadCurl();

    setLogIdentity("ondabar-play");
    setLogVerbose(options.verbose);

    auto mainLoop = std::make_shared<RunLoop>();
    mainLoop->addKeepAlivePort();
    installMainQueue(std::make_shared<RunLoopMainQueue>(mainLoop));

    // SIGINT and SIGTERM end the run cleanly on the main loop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before any thread exists, so all inherit it
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    int status = kExitPlayedToEnd;
    {
        PlayController controller(options, mainLoop);
        if (signalFd >= 0)
            mainLoop->addFdSource(signalFd, POLLIN, [&](FdSource&, short) {
                signalfd_siginfo info{};
                while (read(signalFd, &info, sizeof info) == sizeof info) {
                }
                controller.finish(kExitPlayedToEnd);
            });

        RawTerminal terminal(STDIN_FILENO);
        KeyDecoder decoder;
        if (terminal.isActive())
            mainLoop->addFdSource(STDIN_FILENO, POLLIN, [&](FdSource& source, short) {
                unsigned char bytes[32];
                const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
                if (n <= 0) {
                    source.close();
                    return;
                }
                for (ssize_t i = 0; i < n; ++i)
                    if (auto key = decoder.feed(bytes[i]))
                        controller.handleKey(*key);
            });

        if (!controller.start()) {
            status = kExitUsage;
        } else {
            auto ticker = mainLoop->scheduleTimer(std::chrono::milliseconds(250), true,
                                                  [&](Timer&) { controller.tick(); });
            while (!controller.exitStatus())
                mainLoop->runOnce(std::chrono::seconds(1));
            ticker->invalidate();
            status = *controller.exitStatus();
        }
        controller.shutdown();
        // Drop what the player posted while it was being disposed: its receiver is gone.
        mainLoop->shutdown();
    }
    installMainQueue(nullptr);
    if (signalFd >= 0)
        close(signalFd);
    waitForCurlPreload(); // a run that ends at once (a wrong output) must not exit mid-load
    return status;
}
