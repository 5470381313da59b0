#include "app/views/TerminalMenuView.h"

#include "app/platform/QtText.h"
#include "platform/Log.h"

#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ondabar {

struct TerminalMenuView::SavedTerminal {
    termios attributes{};
};

namespace {

constexpr int kTitleColumns = 40;
// The lines below the entries: a blank, the status and up to three hints.
constexpr int kLinesBelowEntries = 5;
constexpr int kSmallestPage = 3;

// The alternate screen (no scrollback, the user's screen comes back at the end), homed and cleared,
// with the cursor hidden; and the way back.
constexpr char kTakeScreen[] = "\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l";
constexpr char kGiveScreenBack[] = "\x1b[?25h\x1b[?1049l";

// SIGWINCH reaches the view through this pipe (the handler may only write a byte).
int resizePipe[2] = {-1, -1};
struct sigaction previousResizeAction {};

void onResize(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(resizePipe[1], &byte, 1);
}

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

QString entryLine(const QString& mark, const QString& title, const QString& key) {
    QString line = QStringLiteral("  %1 %2").arg(mark, title);
    if (!key.isEmpty()) {
        line = line.leftJustified(kTitleColumns, QLatin1Char(' ')) + QStringLiteral("[%1]").arg(key);
    }
    return line;
}

QString checkMark(const MenuItem& item) {
    return item.isChecked() ? QStringLiteral("\u2713") : QStringLiteral(" ");
}

// `line` cut to `columns` characters (0: not cut), so that no line wraps and pushes the screen.
QString fitted(const QString& line, int columns) {
    if (columns <= 0) {
        return line;
    }
    int count = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i].isLowSurrogate()) {
            continue;
        }
        if (++count > columns) {
            return line.left(i);
        }
    }
    return line;
}

} // namespace

TerminalMenuView::TerminalMenuView(std::shared_ptr<Menu> menu, QString title, int inputFd, int outputFd)
    : menu_(menu)
    , subscription_(std::move(menu), [this](const MenuItem*) { scheduleRedraw(); })
    , title_(std::move(title))
    , inputFd_(inputFd)
    , outputFd_(outputFd) {}

TerminalMenuView::~TerminalMenuView() {
    stop();
}

bool TerminalMenuView::show() {
    start();
    return true;
}

void TerminalMenuView::setStatus(StatusIcon, const QString& text) {
    if (text != statusText_) {
        statusText_ = text;
        scheduleRedraw();
    }
}

std::vector<std::shared_ptr<MenuItem>> TerminalMenuView::choices() const {
    std::vector<std::shared_ptr<MenuItem>> items;
    const MenuItem* open = openEntry_;
    for (const auto& entry : menu_->items()) {
        if (entry.get() == open && entry->submenu()) {
            for (const auto& item : entry->submenu()->items()) {
                if (!item->isSeparator()) {
                    items.push_back(item);
                }
            }
        }
    }
    return items;
}

int TerminalMenuView::pageSize() const {
    if (rows_ <= 0) {
        return INT_MAX;
    }
    const int fixed = 1 + static_cast<int>(menu_->items().size()) + kLinesBelowEntries;
    return std::max(kSmallestPage, rows_ - fixed);
}

int TerminalMenuView::pageCount() const {
    const int count = static_cast<int>(choices().size());
    const int size = pageSize();
    // Without a known height everything is one page (and `count + size` would overflow).
    return count == 0 ? 1 : 1 + (count - 1) / size;
}

QStringList TerminalMenuView::promptLines() const {
    QStringList out;
    out << printable(title_) << QString() << QStringLiteral("  ") + printable(prompt_->prompt.title);
    if (!prompt_->prompt.message.isEmpty()) {
        out << QStringLiteral("  ") + printable(prompt_->prompt.message);
    }
    for (size_t i = 0; i < prompt_->prompt.fields.size() && i <= prompt_->field; ++i) {
        const PromptField& field = prompt_->prompt.fields[i];
        const QString value = i < prompt_->field ? prompt_->answers[i] : QString::fromUtf8(prompt_->typing);
        out << QStringLiteral("  %1%2: %3%4")
                   .arg(printable(field.label), field.optional ? QStringLiteral(" (optional)") : QString(),
                        printable(value), i == prompt_->field ? QStringLiteral("_") : QString());
    }
    out << QString() << QStringLiteral("Enter confirms, Esc cancels");
    return out;
}

QStringList TerminalMenuView::lines() const {
    if (prompt_) {
        return promptLines();
    }
    QStringList out;
    out << printable(title_);
    bool submenuShown = false;
    for (const auto& item : menu_->items()) {
        if (item->isSeparator()) {
            out << QStringLiteral("  ") + QString(kTitleColumns - 2, QChar(0x2500));
            continue;
        }
        QString title = printable(item->title());
        if (item->submenu()) {
            title += QStringLiteral(" \u25B8");
        }
        out << entryLine(checkMark(*item), title, item->key());
        if (item.get() != openEntry_ || !item->submenu()) {
            continue;
        }
        submenuShown = true;
        const auto items = choices();
        const int count = static_cast<int>(items.size());
        const int size = pageSize();
        const int first = std::min(page_, pageCount() - 1) * (size == INT_MAX ? 0 : size);
        const int last = size == INT_MAX ? count : std::min(count, first + size);
        const int width = static_cast<int>(QString::number(count).size());
        for (int i = first; i < last; ++i) {
            const MenuItem& choice = *items[static_cast<size_t>(i)];
            QString line = QStringLiteral("      %1 %2 %3")
                               .arg(QString::number(i + 1).rightJustified(width), checkMark(choice),
                                    printable(choice.title()));
            if (!choice.key().isEmpty()) {
                line = line.leftJustified(kTitleColumns, QLatin1Char(' ')) +
                       QStringLiteral("[%1]").arg(choice.key());
            }
            out << line;
        }
        if (count == 0) {
            out << QStringLiteral("      (none yet)");
        }
    }
    out << QString();
    if (!statusText_.isEmpty()) {
        out << printable(statusText_);
    }
    if (!notice_.isEmpty()) {
        out << QStringLiteral("! ") + printable(notice_);
    }
    if (!submenuShown) {
        out << QStringLiteral("Press a key in [ ]");
        return out;
    }
    const int count = static_cast<int>(choices().size());
    if (count == 0) {
        out << QStringLiteral("Esc to close");
    } else {
        out << (count == 1 ? QStringLiteral("Type 1 to choose, Esc to close")
                           : QStringLiteral("Type 1-%1 to choose, Esc to close").arg(count));
    }
    if (!typed_.isEmpty()) {
        out << QStringLiteral("Typed %1: Enter chooses it, or type the next digit").arg(typed_);
    }
    if (pageCount() > 1) {
        out << QStringLiteral("Page %1 of %2: < and > (or Page Up and Page Down) turn the page")
                   .arg(std::min(page_, pageCount() - 1) + 1)
                   .arg(pageCount());
    }
    return out;
}

QString TerminalMenuView::render() const {
    return lines().join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TerminalMenuView::openSubmenu(const MenuItem* entry) {
    openEntry_ = entry;
    page_ = 0;
    typed_.clear();
    scheduleRedraw();
}

void TerminalMenuView::closeSubmenu() {
    openEntry_ = nullptr;
    page_ = 0;
    typed_.clear();
    scheduleRedraw();
}

bool TerminalMenuView::choose(int number) {
    const auto items = choices();
    if (number < 1 || number > static_cast<int>(items.size())) {
        return false;
    }
    const auto item = items[static_cast<size_t>(number - 1)];
    closeSubmenu();
    item->trigger();
    return true;
}

bool TerminalMenuView::typeDigit(char digit) {
    const int count = static_cast<int>(choices().size());
    const QString candidate = typed_ + QLatin1Char(digit);
    const int number = candidate.toInt();
    if (number < 1 || number > count) {
        return false; // no entry has that number; what was typed stays
    }
    if (static_cast<long long>(number) * 10 > count) {
        typed_.clear();
        return choose(number); // no longer number starts with it
    }
    typed_ = candidate;
    scheduleRedraw();
    return true;
}

void TerminalMenuView::showNotice(const QString& message) {
    notice_ = message;
    scheduleRedraw();
}

void TerminalMenuView::offerSubmenu(const std::shared_ptr<Menu>& submenu) {
    if (prompt_) {
        return;
    }
    for (const auto& item : menu_->items()) {
        if (item->submenu() == submenu) {
            openSubmenu(item.get());
            return;
        }
    }
}

void TerminalMenuView::present(Prompt prompt) {
    if (prompt_) {
        // One prompt at a time: the one shown is cancelled by the new one.
        auto answered = std::move(prompt_->prompt.answered);
        prompt_.reset();
        if (answered) {
            answered(std::nullopt);
        }
    }
    closeSubmenu();
    OpenPrompt open;
    open.prompt = std::move(prompt);
    if (!open.prompt.fields.empty()) {
        open.typing = open.prompt.fields.front().text.toUtf8();
    }
    prompt_ = std::move(open);
    scheduleRedraw();
}

bool TerminalMenuView::handlePromptKey(char key) {
    OpenPrompt& open = *prompt_;
    const auto finish = [this](std::optional<std::vector<QString>> answers) {
        auto answered = std::move(prompt_->prompt.answered);
        prompt_.reset();
        scheduleRedraw();
        if (answered) {
            answered(std::move(answers)); // may present the next prompt
        }
    };
    switch (key) {
    case kEscape:
        finish(std::nullopt);
        return true;
    case '\r':
    case '\n':
        open.answers.push_back(QString::fromUtf8(open.typing).trimmed());
        open.typing.clear();
        if (++open.field >= open.prompt.fields.size()) {
            finish(std::move(open.answers));
        } else {
            open.typing = open.prompt.fields[open.field].text.toUtf8();
            scheduleRedraw();
        }
        return true;
    case 0x7F:
    case 0x08:
        // One character: the bytes of a UTF-8 sequence go together.
        while (!open.typing.isEmpty() && (static_cast<unsigned char>(open.typing.back()) & 0xC0) == 0x80) {
            open.typing.chop(1);
        }
        open.typing.chop(1);
        break;
    case 0x15: // Ctrl-U
        open.typing.clear();
        break;
    default:
        if (static_cast<unsigned char>(key) < 0x20 || open.typing.size() >= 2048) {
            return false;
        }
        open.typing.append(key);
        break;
    }
    scheduleRedraw();
    return true;
}

bool TerminalMenuView::handleKey(char key) {
    if (prompt_) {
        return handlePromptKey(key);
    }
    if (!notice_.isEmpty()) {
        notice_.clear();
        scheduleRedraw();
    }
    // An entry that has gone from the menu (the menu was rebuilt) takes its submenu along.
    if (openEntry_ && std::none_of(menu_->items().begin(), menu_->items().end(),
                                   [this](const auto& item) { return item.get() == openEntry_; })) {
        closeSubmenu();
    }
    if (openEntry_) {
        switch (key) {
        case kEscape:
            if (typed_.isEmpty()) {
                closeSubmenu();
            } else {
                typed_.clear();
                scheduleRedraw();
            }
            return true;
        case '\r':
        case '\n': {
            if (typed_.isEmpty()) {
                return false;
            }
            const int number = typed_.toInt();
            typed_.clear();
            return choose(number);
        }
        case 0x7F:
        case 0x08:
            if (typed_.isEmpty()) {
                return false;
            }
            typed_.chop(1);
            scheduleRedraw();
            return true;
        case kPageUpKey:
            if (page_ == 0) {
                return false;
            }
            page_ = std::min(page_, pageCount() - 1) - 1;
            scheduleRedraw();
            return true;
        case kPageDownKey:
            if (page_ + 1 >= pageCount()) {
                return false;
            }
            ++page_;
            scheduleRedraw();
            return true;
        default:
            if (key >= '0' && key <= '9') {
                return typeDigit(key);
            }
            for (const auto& choice : choices()) {
                if (!choice->key().isEmpty() && choice->key() == QString(QLatin1Char(key))) {
                    return choice->trigger(); // the submenu stays open, for the same key again
                }
            }
            break; // the menu's own keys work while a submenu is open
        }
    }
    const QString typed = QString(QLatin1Char(key));
    const auto items = menu_->items(); // a copy: the command may change the menu
    for (const auto& item : items) {
        if (item->isSeparator() || !item->isEnabled() || item->key() != typed) {
            continue;
        }
        if (item->submenu()) {
            openSubmenu(item.get());
        } else {
            item->trigger();
        }
        return true;
    }
    // The keys of the submenus' own entries work from the top as well.
    for (const auto& item : items) {
        if (!item->submenu() || !item->isEnabled()) {
            continue;
        }
        for (const auto& entry : item->submenu()->items()) {
            if (!entry->isSeparator() && !entry->key().isEmpty() && entry->key() == typed) {
                return entry->trigger();
            }
        }
    }
    return false;
}

void TerminalMenuView::scheduleRedraw() {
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
    if (!started_) {
        return;
    }
    if (outputIsTerminal_) {
        winsize size{};
        if (::ioctl(outputFd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
            rows_ = size.ws_row;
            columns_ = size.ws_col;
        }
    }
    const QStringList shown = lines();
    QByteArray out;
    if (outputIsTerminal_) {
        // Home, each line over the old one (the rest of its row cleared), the rest of the screen
        // cleared. No line break after the last line, so the screen never scrolls.
        out += "\x1b[H";
        for (qsizetype i = 0; i < shown.size(); ++i) {
            out += fitted(shown[i], columns_).toUtf8();
            out += "\x1b[K";
            if (i + 1 < shown.size()) {
                out += "\r\n";
            }
        }
        out += "\x1b[J";
    } else {
        // The first screen whole; then, in order, the lines the last screen did not have (an entry
        // whose title changed, the new status, a submenu's entries as it opens).
        const bool first = written_.isEmpty();
        for (const QString& line : shown) {
            if (first || !written_.contains(line)) {
                out += line.toUtf8() + '\n';
            }
        }
        written_ = QSet<QString>(shown.begin(), shown.end());
    }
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
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(inputFd_, TCSANOW, &raw);
            savedTerminal_ = std::move(saved);
        }
    }
    if (outputIsTerminal_) {
        // The menu owns the terminal: notices go to the system log only (with --verbose to stderr
        // as well).
        setLogQuietOnTerminal(true);
        writeAll(outputFd_, kTakeScreen);
        if (resizePipe[0] < 0 && ::pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            struct sigaction action {};
            action.sa_handler = onResize;
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGWINCH, &action, &previousResizeAction);
        }
    }
    notifier_ = std::make_unique<QSocketNotifier>(inputFd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readInput(); });
    if (resizePipe[0] >= 0) {
        auto* resized = new QSocketNotifier(resizePipe[0], QSocketNotifier::Read, notifier_.get());
        connect(resized, &QSocketNotifier::activated, this, [this] {
            char bytes[16];
            while (::read(resizePipe[0], bytes, sizeof bytes) > 0) {
            }
            redraw();
        });
    }
    redraw();
}

void TerminalMenuView::stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    notifier_.reset();
    if (savedTerminal_) {
        ::tcsetattr(inputFd_, TCSANOW, &savedTerminal_->attributes);
        savedTerminal_.reset();
    }
    if (outputIsTerminal_) {
        if (resizePipe[0] >= 0) {
            ::sigaction(SIGWINCH, &previousResizeAction, nullptr);
            ::close(resizePipe[0]);
            ::close(resizePipe[1]);
            resizePipe[0] = resizePipe[1] = -1;
        }
        writeAll(outputFd_, kGiveScreenBack);
        setLogQuietOnTerminal(false);
    }
}

void TerminalMenuView::handleSequence(const std::string& sequence) {
    if (sequence == "\x1b[5~") {
        handleKey(kPageUpKey);
    } else if (sequence == "\x1b[6~") {
        handleKey(kPageDownKey);
    }
    // Arrows and function keys mean nothing here.
}

void TerminalMenuView::readInput() {
    char buffer[64];
    const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of input: keep showing the menu, stop reading.
            notifier_.reset();
        }
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (pendingInput_.empty()) {
            if (c == kEscape) {
                pendingInput_ = c;
            } else {
                handleKey(c);
            }
            continue;
        }
        if (pendingInput_.size() == 1) {
            if (c == '[' || c == 'O') {
                pendingInput_ += c;
                continue;
            }
            // Esc, then an ordinary key.
            pendingInput_.clear();
            handleKey(kEscape);
            if (c == kEscape) {
                pendingInput_ = c;
            } else {
                handleKey(c);
            }
            continue;
        }
        pendingInput_ += c;
        if ((c >= 0x40 && c <= 0x7E) || pendingInput_.size() > 16) {
            handleSequence(pendingInput_);
            pendingInput_.clear();
        }
    }
    // An Esc that nothing followed in the same read is the Esc key.
    if (pendingInput_.size() == 1) {
        pendingInput_.clear();
        handleKey(kEscape);
    }
}

} // namespace ondabar
