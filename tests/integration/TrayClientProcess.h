#pragma once

// The tray client as a person runs it in a terminal, for whole-system tests: `ondabar --tui` as a
// child process, its terminal menu on a pseudo-terminal (keys in, and what the terminal shows, read
// through a terminal emulator), a configuration and cache folder of its own, its audio in a WAV
// file (ONDABAR_AUDIO_OUTPUT=wav:PATH, paced like a sound card), its log on stderr (--verbose, a
// pipe of its own), and on request a session bus of its own (dbus-run-session) for its MPRIS
// player, whose address it reports for playerctl. On request its output is a pipe instead of a
// terminal.
//
// Thread contract: use from one thread (the test's).

#include "tests/common/Process.h"
#include "tests/integration/IntegrationSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace ondabar::integration {

class TrayClient {
public:
    // `home`: the folder its configuration, cache, WAV output and bookkeeping go into.
    // `askForTheTerminal`: started with `--tui`; without it the client starts in tray mode (the
    // offscreen platform has no status area, so it falls back to the terminal menu itself).
    // `onATerminal`: stdin and stdout a pseudo-terminal (else pipes).
    TrayClient(const TempFolder& home, const std::vector<std::string>& arguments, bool withSessionBus = false,
               bool askForTheTerminal = true, bool onATerminal = true)
        : home_(home)
        , process_(commandLine(home, arguments, withSessionBus, askForTheTerminal),
                   {{"XDG_CONFIG_HOME", home.path("config")},
                    {"XDG_CACHE_HOME", home.path("cache")},
                    {"ONDABAR_AUDIO_OUTPUT", "wav:" + home.path("client.wav")},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"TERM", "xterm"},
                    {"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                   onATerminal
                       ? std::optional<ChildProcess::Terminal>(ChildProcess::Terminal{kRows, kColumns})
                       : std::nullopt) {}

    static constexpr int kRows = 40;
    static constexpr int kColumns = 100;

    // Ends a client that is still running: Quit, and if that does not end it, SIGTERM by its id.
    ~TrayClient() {
        if (!process_.started() || process_.waitForExit(std::chrono::milliseconds(0)))
            return;
        process_.writeInput("q");
        if (process_.waitForExit(std::chrono::seconds(10)))
            return;
        if (const pid_t pid = clientPid(); pid > 0)
            ::kill(pid, SIGTERM);
        process_.waitForExit(std::chrono::seconds(10));
    }

    // True when the programs it needs are there: the tray client, and for a session bus
    // dbus-run-session.
    static bool canRun(bool withSessionBus) {
        return !withSessionBus || testing::runProcess({"dbus-run-session", "--version"}).exitStatus == 0;
    }

    bool started() const { return process_.started(); }

    // The menu as the terminal shows it now (on a pipe: everything written so far).
    std::string screen() const { return onATerminal() ? process_.terminalScreen() : process_.output(); }
    bool waitForScreen(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return eventually([&] { return screen().find(text) != std::string::npos; }, timeout);
    }
    // Whether the client ever wrote `text` to its output (each line of a redraw is written whole).
    bool everShown(const std::string& text) const {
        return process_.output().find(text) != std::string::npos;
    }
    bool waitForEverShown(const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return eventually([&] { return everShown(text); }, timeout);
    }
    // What the terminal has scrolled away, and the titles set on it.
    std::vector<std::string> scrollback() const { return process_.terminalScrollback(); }
    std::vector<std::string> terminalTitles() const { return process_.terminalTitles(); }
    // All the client wrote to its terminal or pipe.
    std::string output() const { return process_.output(); }
    bool onATerminal() const { return process_.hasTerminal(); }

    void press(char key) { process_.writeInput(std::string(1, key)); }
    static constexpr char kEscape = 0x1B;
    void type(const std::string& keys) { process_.writeInput(keys); }

    // Opens "Hz" and chooses channel `number` once the submenu lists it as `title` (the submenu
    // closes with the choice: at once for a number no longer one starts with, else with Enter).
    bool chooseChannel(int number, const std::string& title,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // On a pipe, what was written since `offset`; on a terminal, the screen.
        const auto shownSince = [&](size_t offset) {
            const std::string out = process_.output();
            return onATerminal() ? screen() : out.substr(std::min(offset, out.size()));
        };
        size_t offset = process_.output().size();
        press('h');
        const std::string entry = std::to_string(number) + "   " + title;
        const std::string checked = std::to_string(number) + " \u2713 " + title;
        if (!eventually(
                [&] {
                    const std::string shown = shownSince(offset);
                    return shown.find("to choose, Esc to close") != std::string::npos &&
                           (shown.find(entry) != std::string::npos ||
                            shown.find(checked) != std::string::npos);
                },
                timeout))
            return false;
        offset = process_.output().size();
        type(std::to_string(number) + "\r");
        // The submenu closed: the menu's own hint is back.
        return eventually([&] { return shownSince(offset).find("Press a key in [ ]") != std::string::npos; },
                          timeout);
    }

    // The log so far (stderr).
    std::string log() const { return process_.errors(); }
    // How often the log shows the player going from Buffering to Playing.
    size_t playingCount() const {
        const std::string text = log();
        size_t count = 0;
        for (size_t at = text.find("stateChanged:5 to 3"); at != std::string::npos;
             at = text.find("stateChanged:5 to 3", at + 1))
            ++count;
        return count;
    }
    bool waitForPlaying(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return eventually([&] { return playingCount() >= count; }, timeout);
    }

    std::string wavPath() const { return home_.path("client.wav"); }
    // Frames written to the WAV so far (the file grows as the output plays).
    size_t wavFrames() const {
        std::error_code ec;
        const auto bytes = fs::file_size(wavPath(), ec);
        return ec || bytes < 44 ? 0 : static_cast<size_t>((bytes - 44) / 4);
    }

    // The address of its session bus, once the session has started (empty without one).
    std::string busAddress(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::string address;
        eventually(
            [&] {
                address = readFile(home_.path("client.bus"));
                return address.ends_with('\n');
            },
            timeout);
        while (!address.empty() && address.back() == '\n')
            address.pop_back();
        return address;
    }

    // The shared libraries the client maps now (file names), empty when it is not running.
    std::vector<std::string> mappedLibraries() const {
        std::vector<std::string> names;
        std::istringstream maps(readFile("/proc/" + std::to_string(clientPid()) + "/maps"));
        for (std::string line; std::getline(maps, line);) {
            const size_t slash = line.rfind('/');
            if (slash == std::string::npos || line.find(".so", slash) == std::string::npos)
                continue;
            std::string name = line.substr(slash + 1);
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(std::move(name));
        }
        return names;
    }
    pid_t pid() const { return clientPid(); }

    // Quits through the menu and waits for the end; the exit status.
    std::optional<int> quit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        press('q');
        return process_.waitForExit(timeout);
    }

private:
    // A shell in between writes the client's process id and its session's bus address (empty
    // without one) and then becomes the client.
    static std::vector<std::string> commandLine(const TempFolder& home,
                                                const std::vector<std::string>& arguments,
                                                bool withSessionBus, bool askForTheTerminal) {
        std::vector<std::string> argv;
        if (withSessionBus)
            argv = {"dbus-run-session", "--"};
        argv.insert(argv.end(), {"sh", "-c",
                                 "printf '%s\\n' \"$$\" > \"$0.pid\" && "
                                 "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.bus\" && exec \"$@\"",
                                 home.path("client"), ONDABAR_APP_PATH, "--verbose"});
        if (askForTheTerminal)
            argv.push_back("--tui");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    pid_t clientPid() const {
        const std::string text = readFile(home_.path("client.pid"));
        return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
    }

    const TempFolder& home_;
    ChildProcess process_;
};

// Runs playerctl on `busAddress` for the tray client's MPRIS player; its output.
inline std::string playerctl(const std::string& busAddress, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"playerctl", "--player=ondabar"});
    return testing::runProcess(arguments, {{"DBUS_SESSION_BUS_ADDRESS", busAddress}},
                               std::chrono::seconds(10))
        .out;
}

} // namespace ondabar::integration
