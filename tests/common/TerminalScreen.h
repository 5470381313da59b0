#pragma once

// What a person would see on a terminal that a program writes to: a small emulator of the VT100
// subset full-screen programs use (cursor addressing, erasing, line feeds that scroll, the
// alternate screen, window titles set by OSC sequences). Lines that scroll off the top of the main
// screen, or that a whole-screen erase pushes away, go to the scrollback, as they do in desktop
// terminals; the alternate screen has none. Other sequences are taken and ignored.
//
// Thread contract: not thread-safe; guard it with the caller's lock.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ondabar::testing {

class TerminalScreen {
public:
    TerminalScreen(int rows, int columns)
        : rows_(rows)
        , columns_(columns)
        , main_(blank())
        , alternate_(blank()) {}

    void feed(std::string_view bytes) {
        for (const char c : bytes)
            feedByte(static_cast<unsigned char>(c));
    }

    // The screen now, one line per row without trailing blanks, rows joined by "\n" (trailing
    // empty rows left out).
    std::string text() const {
        std::vector<std::string> lines;
        for (const auto& row : screen())
            lines.push_back(rowText(row));
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i)
            out += (i ? "\n" : "") + lines[i];
        return out;
    }
    const std::vector<std::string>& scrollback() const { return scrollback_; }
    // Every window title a sequence set, in order.
    const std::vector<std::string>& titles() const { return titles_; }
    bool onAlternateScreen() const { return isAlternate_; }

private:
    using Row = std::vector<std::string>; // one UTF-8 character per cell ("" is blank)
    using Grid = std::vector<Row>;

    Grid blank() const { return Grid(static_cast<size_t>(rows_), Row(static_cast<size_t>(columns_))); }
    Grid& screen() { return isAlternate_ ? alternate_ : main_; }
    const Grid& screen() const { return isAlternate_ ? alternate_ : main_; }

    static std::string rowText(const Row& row) {
        std::string line;
        for (const auto& cell : row)
            line += cell.empty() ? std::string(" ") : cell;
        line.erase(line.find_last_not_of(' ') + 1);
        return line;
    }

    void lineFeed() {
        if (row_ + 1 < rows_) {
            ++row_;
            return;
        }
        auto& grid = screen();
        if (!isAlternate_)
            scrollback_.push_back(rowText(grid.front()));
        grid.erase(grid.begin());
        grid.emplace_back(static_cast<size_t>(columns_));
    }

    void put(const std::string& character) {
        if (column_ >= columns_) {
            column_ = 0;
            lineFeed();
        }
        screen()[static_cast<size_t>(row_)][static_cast<size_t>(column_)] = character;
        ++column_;
    }

    void eraseInLine(int mode) {
        auto& row = screen()[static_cast<size_t>(row_)];
        const int from = mode == 0 ? column_ : 0;
        const int to = mode == 1 ? column_ + 1 : columns_;
        for (int i = std::max(0, from); i < std::min(columns_, to); ++i)
            row[static_cast<size_t>(i)].clear();
    }

    void eraseInDisplay(int mode) {
        auto& grid = screen();
        if (mode == 2 || mode == 3) {
            // Desktop terminals keep what a whole-screen erase removes in the scrollback.
            if (!isAlternate_)
                for (const auto& row : grid)
                    if (!rowText(row).empty())
                        scrollback_.push_back(rowText(row));
            grid = blank();
            return;
        }
        if (mode == 0) {
            eraseInLine(0);
            for (int r = row_ + 1; r < rows_; ++r)
                grid[static_cast<size_t>(r)] = Row(static_cast<size_t>(columns_));
        }
    }

    void csi(const std::string& parameters, char final) {
        const bool isPrivate = !parameters.empty() && parameters[0] == '?';
        std::vector<int> numbers;
        std::string digits = isPrivate ? parameters.substr(1) : parameters;
        size_t at = 0;
        while (at <= digits.size()) {
            const size_t end = std::min(digits.find(';', at), digits.size());
            numbers.push_back(end > at ? std::atoi(digits.substr(at, end - at).c_str()) : 0);
            at = end + 1;
        }
        const auto number = [&](size_t i, int fallback) {
            return i < numbers.size() && numbers[i] > 0 ? numbers[i] : fallback;
        };
        if (isPrivate) {
            if (number(0, 0) == 1049 && (final == 'h' || final == 'l')) {
                const bool on = final == 'h';
                if (on != isAlternate_) {
                    if (on) {
                        savedRow_ = row_, savedColumn_ = column_;
                        alternate_ = blank();
                    } else {
                        row_ = savedRow_, column_ = savedColumn_;
                    }
                    isAlternate_ = on;
                }
            }
            return;
        }
        switch (final) {
        case 'H':
        case 'f':
            row_ = std::clamp(number(0, 1) - 1, 0, rows_ - 1);
            column_ = std::clamp(number(1, 1) - 1, 0, columns_ - 1);
            break;
        case 'A':
            row_ = std::max(0, row_ - number(0, 1));
            break;
        case 'B':
            row_ = std::min(rows_ - 1, row_ + number(0, 1));
            break;
        case 'C':
            column_ = std::min(columns_ - 1, column_ + number(0, 1));
            break;
        case 'D':
            column_ = std::max(0, column_ - number(0, 1));
            break;
        case 'K':
            eraseInLine(numbers.empty() ? 0 : numbers[0]);
            break;
        case 'J':
            eraseInDisplay(numbers.empty() ? 0 : numbers[0]);
            break;
        default:
            break; // colours and the rest
        }
    }

    void feedByte(unsigned char byte) {
        switch (state_) {
        case State::Escape:
            if (byte == '[') {
                state_ = State::Csi;
                sequence_.clear();
            } else if (byte == ']') {
                state_ = State::Osc;
                sequence_.clear();
            } else {
                state_ = State::Ground; // a two-byte escape: ignored
            }
            return;
        case State::Csi:
            if (byte >= 0x40 && byte <= 0x7E) {
                state_ = State::Ground;
                csi(sequence_, static_cast<char>(byte));
            } else {
                sequence_ += static_cast<char>(byte);
            }
            return;
        case State::Osc:
            if (byte == 0x07 || (byte == '\\' && !sequence_.empty() && sequence_.back() == '\x1b')) {
                if (byte == '\\')
                    sequence_.pop_back();
                state_ = State::Ground;
                if (sequence_.rfind("0;", 0) == 0 || sequence_.rfind("2;", 0) == 0)
                    titles_.push_back(sequence_.substr(2));
            } else {
                sequence_ += static_cast<char>(byte);
            }
            return;
        case State::Ground:
            break;
        }
        if (!utf8_.empty() || byte >= 0x80) {
            utf8_ += static_cast<char>(byte);
            const unsigned char lead = static_cast<unsigned char>(utf8_[0]);
            const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (utf8_.size() >= length) {
                put(utf8_);
                utf8_.clear();
            }
            return;
        }
        switch (byte) {
        case 0x1B:
            state_ = State::Escape;
            break;
        case '\r':
            column_ = 0;
            break;
        case '\n':
            lineFeed();
            break;
        case '\b':
            column_ = std::max(0, column_ - 1);
            break;
        default:
            if (byte >= 0x20 && byte != 0x7F)
                put(std::string(1, static_cast<char>(byte)));
            break;
        }
    }

    enum class State { Ground, Escape, Csi, Osc };

    int rows_;
    int columns_;
    Grid main_;
    Grid alternate_;
    bool isAlternate_ = false;
    int row_ = 0;
    int column_ = 0;
    int savedRow_ = 0;
    int savedColumn_ = 0;
    State state_ = State::Ground;
    std::string sequence_;
    std::string utf8_;
    std::vector<std::string> scrollback_;
    std::vector<std::string> titles_;
};

} // namespace ondabar::testing
