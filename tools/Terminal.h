#pragma once

#include <optional>
#include <string>

namespace ondabar::play {

// Keys the player understands on a terminal.
enum class Key { PauseResume, Next, SeekBack, SeekForward, VolumeUp, VolumeDown, Quit };

// Puts a terminal's input into non-canonical, no-echo mode while it lives, and restores it on
// destruction (also when the process ends through a handled signal).
class RawTerminal {
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    bool isActive() const { return active_; }

private:
    int fd_;
    bool active_ = false;
};

// Decodes key presses from the bytes a terminal sends (arrow keys arrive as escape sequences,
// possibly split across reads).
class KeyDecoder {
public:
    // Feeds one byte; returns a key when a whole one has arrived.
    std::optional<Key> feed(unsigned char byte);

private:
    std::string pending_;
};

// "mm:ss" (or "h:mm:ss" from an hour on); "--:--" for a negative or unknown time.
std::string formatClock(double seconds);

// A level meter of `width` characters for a level in dB (-60 dB and below is empty), drawn with
// other characters than the progress bar so the two are not taken for each other.
std::string levelBar(float decibels, int width);

// How far an item has played, as a bar of `width` characters: "[=====>      ]" (0 < progress <
// duration), "[============]" at the end.
std::string progressBar(double progressSeconds, double durationSeconds, int width);

} // namespace ondabar::play
