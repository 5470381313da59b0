/*
 * Draws a menu as text on one file descriptor and reads single keys from another. Bytes from the
 * input go through readInput to handleKey, which opens or closes the submenu or triggers an entry.
 * Changes in the menu arrive through subscriptions and, like changes of the submenu state, end in
 * scheduleRedraw, which queues one redraw of the whole screen. start switches the terminal mode
 * and begins reading; stop undoes both, and the destructor calls it.
 */
#include "app/platform/TerminalMenuView.h"

#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace ondabar {

// Defined here so that the header need not include termios.h. An instance is kept only when start
// could read the attributes, so its presence tells stop that there is something to restore.
struct TerminalMenuView::SavedTerminal {
    termios attributes{};
};

namespace {

constexpr int kTitleColumns = 40;
constexpr int kNumberedEntries = 9;

// write may take only part of the bytes, so the loop advances by what was taken. An interrupted
// call is repeated; on another error the rest of the screen is dropped.
void writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        left -= n;
    }
}

// Pads the line to 40 columns so that the keys line up: a four-letter title makes 8 columns, then
// 32 spaces and the key. A longer title is not cut; its key follows directly.
QString entryLine(const QString& mark, const QString& title, const QString& key) {
    QString line = QStringLiteral("  %1 %2").arg(mark, title);
    if (!key.isEmpty()) {
        line = line.leftJustified(kTitleColumns, QLatin1Char(' ')) + QStringLiteral("[%1]").arg(key);
    }
    return line;
}

} // namespace

TerminalMenuView::TerminalMenuView(std::shared_ptr<Menu> menu, QString title, int inputFd, int outputFd)
    : menu_(std::move(menu))
    , title_(std::move(title))
    , inputFd_(inputFd)
    , outputFd_(outputFd) {
    observeMenus();
}

TerminalMenuView::~TerminalMenuView() {
    stop();
}

// Subscribes to the menu and to each entry's submenu; entries added or removed, or a submenu
// replaced, subscribe anew.
void TerminalMenuView::observeMenus() {
    subscriptions_.clear();
    subscriptions_.push_back(menu_->subscribe([this](const MenuItem* item) {
        // A null item or one with a submenu can mean a different set of submenus, so the
        // subscriptions are rebuilt; for a plain entry a redraw is enough.
        if (!item || item->submenu()) {
            observeMenus();
        }
        scheduleRedraw();
    }));
    for (const auto& item : menu_->items()) {
        if (const auto& sub = item->submenu()) {
            subscriptions_.push_back(sub->subscribe([this](const MenuItem*) { scheduleRedraw(); }));
        }
    }
}

std::shared_ptr<Menu> TerminalMenuView::submenu() const {
    for (const auto& item : menu_->items()) {
        if (item->submenu()) {
            return item->submenu();
        }
    }
    return nullptr;
}

QString TerminalMenuView::render() const {
    QStringList lines;
    lines << title_;
    for (const auto& action : menu_->items()) {
        if (action->isSeparator()) {
            lines << QStringLiteral("  ") + QString(kTitleColumns - 2, QChar(0x2500));
            continue;
        }
        const QString mark = action->isChecked() ? QStringLiteral("\u2713") : QStringLiteral(" ");
        if (const auto& sub = action->submenu()) {
            lines << entryLine(mark, action->title() + QStringLiteral(" \u25B8"),
                               QString(QChar(kSubmenuKey)));
            if (submenuOpen_) {
                int number = 0;
                for (const auto& item : sub->items()) {
                    if (item->isSeparator()) {
                        // Separators take no number, and handleKey must count the same way: with
                        // entry, separator, entry, the digit 2 means the last one.
                        continue;
                    }
                    ++number;
                    const QString check = item->isChecked() ? QStringLiteral("\u2713") : QStringLiteral(" ");
                    const QString digit =
                        number <= kNumberedEntries ? QString::number(number) : QStringLiteral(" ");
                    lines << QStringLiteral("      %1 %2 %3").arg(digit, check, item->title());
                }
                if (number == 0) {
                    lines << QStringLiteral("      (no channels yet)");
                }
            }
            continue;
        }
        lines << entryLine(mark, action->title(), action->keyEquivalent());
    }
    lines << QString();
    lines << (submenuOpen_ ? QStringLiteral("1-9 choose a channel, Esc close")
                           : QStringLiteral("Press a key in [ ]; h opens Hz"));
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// While the submenu is open, Esc and the digits belong to it; other keys fall through to the main
// menu's equivalents.
bool TerminalMenuView::handleKey(char key) {
    if (submenuOpen_) {
        if (key == kEscape) {
            submenuOpen_ = false;
            scheduleRedraw();
            return true;
        }
        if (key >= '1' && key <= '9') {
            const auto sub = submenu();
            if (!sub) {
                return false;
            }
            const int wanted = key - '0';
            int number = 0;
            // A copy: the command may change the submenu.
            const auto items = sub->items();
            for (const auto& item : items) {
                if (!item->isSeparator() && ++number == wanted) {
                    // Closed before the trigger, so the command already finds the submenu closed.
                    // The redraw is only queued and therefore shows the menu as the command left
                    // it.
                    submenuOpen_ = false;
                    scheduleRedraw();
                    item->trigger();
                    return true;
                }
            }
            return false;
        }
    }
    // Tested before the key equivalents, so with a submenu present this key opens it even if an
    // entry claims the same letter.
    if (key == kSubmenuKey && submenu()) {
        submenuOpen_ = true;
        scheduleRedraw();
        return true;
    }
    // Copied for the same reason as above: the triggered command may change the menu.
    const auto items = menu_->items();
    for (const auto& action : items) {
        const QString& equivalent = action->keyEquivalent();
        // The match is exact, so upper and lower case differ. A disabled entry is passed over and
        // the search goes on.
        if (!equivalent.isEmpty() && equivalent == QString(QLatin1Char(key)) && action->isEnabled()) {
            action->trigger();
            return true;
        }
    }
    return false;
}

void TerminalMenuView::scheduleRedraw() {
    // Several changes before the event loop runs again share one redraw. Before start nothing is
    // queued, since start draws the first screen itself.
    if (!started_ || redrawPending_) {
        return;
    }
    redrawPending_ = true;
    QTimer::singleShot(0, this, [this] {
        redrawPending_ = false;
        redraw();
    });
}

void TerminalMenuView::redraw() {
    QByteArray out;
    if (outputIsTerminal_) {
        // Moves the cursor to the top left, then clears the screen.
        out += "\x1b[H\x1b[2J";
    } else {
        out += "\n";
    }
    QByteArray screen = render().toUtf8();
    if (outputIsTerminal_) {
        // The carriage return brings each line back to the first column, whatever the terminal
        // does with a bare newline.
        screen.replace("\n", "\r\n");
    }
    out += screen;
    writeAll(outputFd_, out);
}

void TerminalMenuView::start() {
    if (started_) {
        return;
    }
    started_ = true;
    outputIsTerminal_ = ::isatty(outputFd_) == 1;
    if (::isatty(inputFd_) == 1) {
        auto saved = std::make_unique<SavedTerminal>();
        if (::tcgetattr(inputFd_, &saved->attributes) == 0) {
            termios raw = saved->attributes;
            // Without ICANON a key arrives without Enter, and without ECHO it does not spoil the
            // drawn screen. ISIG stays as it was, so Ctrl-C keeps its usual effect.
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            // A read returns as soon as one byte is there, with no timer.
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(inputFd_, TCSANOW, &raw);
            savedTerminal_ = std::move(saved);
        }
    }
    notifier_ = std::make_unique<QSocketNotifier>(inputFd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readInput(); });
    redraw();
}

void TerminalMenuView::stop() {
    // Reading ends before the terminal mode is restored. A second call finds nothing left to undo,
    // and start may be called again afterwards.
    notifier_.reset();
    if (savedTerminal_) {
        ::tcsetattr(inputFd_, TCSANOW, &savedTerminal_->attributes);
        savedTerminal_.reset();
    }
    started_ = false;
}

void TerminalMenuView::readInput() {
    char buffer[64];
    const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
    if (n <= 0) {
        // An interrupted or empty-handed read is no end of input; the notifier stays and fires
        // again.
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of input: keep showing the menu, stop reading.
            notifier_.reset();
        }
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        // An up arrow arrives as Esc, [, A; taken singly, the Esc would close the submenu. The
        // rest of the buffer is dropped with it, while an Esc at the end of the buffer counts as
        // the key itself.
        if (buffer[i] == kEscape && i + 1 < n && (buffer[i + 1] == '[' || buffer[i + 1] == 'O')) {
            break; // an arrow or function key: not ours
        }
        handleKey(buffer[i]);
    }
}

} // namespace ondabar
