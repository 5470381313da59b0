#include "tools/Terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace ondabar::play {

namespace {
// Shared by all RawTerminal objects, so their lifetimes must not overlap.
termios savedSettings{};
} // namespace

RawTerminal::RawTerminal(int fd)
    : fd_(fd) {
    if (!isatty(fd_) || tcgetattr(fd_, &savedSettings) != 0)
        return;
    termios raw = savedSettings;
    // ISIG stays as it was, so Ctrl-C can still raise SIGINT.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With both at zero, read() returns at once, even with no input.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
    if (active_)
        tcsetattr(fd_, TCSANOW, &savedSettings);
}

std::optional<Key> KeyDecoder::feed(unsigned char byte) {
    if (!pending_.empty()) {
        pending_ += static_cast<char>(byte);
        if (pending_ == "\x1b[" || pending_ == "\x1bO")
            return std::nullopt;
        const std::string sequence = pending_;
        pending_.clear();
        if (sequence == "\x1b[D" || sequence == "\x1bOD")
            return Key::SeekBack;
        if (sequence == "\x1b[C" || sequence == "\x1bOC")
            return Key::SeekForward;
        return std::nullopt;
    }
    switch (byte) {
    case 0x1b:
        pending_ = "\x1b";
        return std::nullopt;
    case ' ':
        return Key::PauseResume;
    case 'n':
    case 'N':
        return Key::Next;
    case '+':
    case '=': // the same key without shift on most layouts
        return Key::VolumeUp;
    case '-':
        return Key::VolumeDown;
    case 'q':
    case 'Q':
        return Key::Quit;
    default:
        return std::nullopt;
    }
}

std::string formatClock(double seconds) {
    // The negated test also catches NaN.
    if (!(seconds >= 0) || !std::isfinite(seconds))
        return "--:--";
    const long total = static_cast<long>(seconds);
    char text[32];
    // 3725 seconds gives "1:02:05".
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
    return text;
}

std::string levelBar(float decibels, int width) {
    float fraction = std::isfinite(decibels) ? (decibels + 60.0f) / 60.0f : 0.0f;
    fraction = std::fmin(1.0f, std::fmax(0.0f, fraction));
    const int filled = static_cast<int>(std::lround(fraction * static_cast<float>(width)));
    return std::string(static_cast<size_t>(filled), '|') +
           std::string(static_cast<size_t>(width - filled), '.');
}

std::string progressBar(double progressSeconds, double durationSeconds, int width) {
    double fraction =
        durationSeconds > 0 && std::isfinite(progressSeconds) ? progressSeconds / durationSeconds : 0;
    fraction = std::fmin(1.0, std::fmax(0.0, fraction));
    const int inner = std::max(1, width - 2);
    const int done = static_cast<int>(fraction * inner);
    std::string bar = "[" + std::string(static_cast<size_t>(done), '=');
    if (done < inner)
        bar += '>' + std::string(static_cast<size_t>(inner - done - 1), ' ');
    return bar + "]";
}

} // namespace ondabar::play
