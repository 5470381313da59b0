#include "app/platform/TerminalMenuView.h"

#include "platform/TerminalText.h"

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
constexpr char kEnter = '\r';
constexpr char kNewline = '\n';
constexpr char kBackspace = 0x7F;
constexpr char kControlH = 0x08;
constexpr char kControlU = 0x15;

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

// A title as the terminal may show it: outside text (a stream's title, a station's name) never
// reaches it with control sequences.
QString shown(const QString& title) {
    return QString::fromStdString(printableOnTerminal(title.toStdString()));
}

QString entryLine(const QString& mark, const QString& title, const QString& key) {
    QString line = QStringLiteral("  %1 %2").arg(mark, shown(title));
    if (!key.isEmpty()) {
        line = line.leftJustified(kTitleColumns, QLatin1Char(' ')) + QStringLiteral("[%1]").arg(key);
    }
    return line;
}

QString checkMark(const MenuItem& item) {
    return item.isChecked() ? QStringLiteral("\u2713") : QStringLiteral(" ");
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
        if (!item || item->submenu()) {
            observeMenus();
        }
        if (openSubmenu_ && !submenuItemOf(openSubmenu_)) {
            openSubmenu_.reset(); // its entry went away
        }
        scheduleRedraw();
    }));
    for (const auto& item : menu_->items()) {
        if (const auto& sub = item->submenu()) {
            subscriptions_.push_back(sub->subscribe([this](const MenuItem*) { scheduleRedraw(); }));
        }
    }
}

std::shared_ptr<MenuItem> TerminalMenuView::submenuItemOf(const std::shared_ptr<Menu>& submenu) const {
    for (const auto& item : menu_->items()) {
        if (item->submenu() == submenu) {
            return item;
        }
    }
    return nullptr;
}

QString TerminalMenuView::keyOf(const MenuItem& item) const {
    if (!item.keyEquivalent().isEmpty()) {
        return item.keyEquivalent();
    }
    for (const auto& entry : menu_->items()) {
        if (entry->submenu() && entry->keyEquivalent().isEmpty()) {
            return entry.get() == &item ? QString(QLatin1Char(kSubmenuKey)) : QString();
        }
    }
    return {};
}

std::vector<std::shared_ptr<MenuItem>> TerminalMenuView::numbered(const Menu& submenu) {
    std::vector<std::shared_ptr<MenuItem>> entries;
    for (const auto& item : submenu.items()) {
        if (!item->isSeparator()) {
            entries.push_back(item);
        }
    }
    return entries;
}

QString TerminalMenuView::render() const {
    QStringList lines;
    lines << title_;
    if (prompt_) {
        lines << QString() << QStringLiteral("  ") + shown(prompt_->prompt.title);
        if (!prompt_->prompt.message.isEmpty()) {
            lines << QStringLiteral("  ") + shown(prompt_->prompt.message);
        }
        for (size_t i = 0; i < prompt_->prompt.fields.size() && i <= prompt_->field; ++i) {
            const PromptField& field = prompt_->prompt.fields[i];
            const QString value =
                i < prompt_->field ? prompt_->answers[i] : QString::fromUtf8(prompt_->typing);
            lines << QStringLiteral("  %1%2: %3%4")
                         .arg(shown(field.label), field.optional ? QStringLiteral(" (optional)") : QString(),
                              shown(value), i == prompt_->field ? QStringLiteral("_") : QString());
        }
        lines << QString() << QStringLiteral("Enter confirms, Esc cancels");
        return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    for (const auto& action : menu_->items()) {
        if (action->isSeparator()) {
            lines << QStringLiteral("  ") + QString(kTitleColumns - 2, QChar(0x2500));
            continue;
        }
        if (const auto& sub = action->submenu()) {
            lines << entryLine(checkMark(*action), action->title() + QStringLiteral(" \u25B8"),
                               keyOf(*action));
            if (sub == openSubmenu_) {
                int number = 0;
                for (const auto& item : numbered(*sub)) {
                    QString line = QStringLiteral("     %1 %2 %3")
                                       .arg(QString::number(++number).rightJustified(2), checkMark(*item),
                                            shown(item->title()));
                    if (!item->keyEquivalent().isEmpty()) {
                        line = line.leftJustified(kTitleColumns, QLatin1Char(' ')) +
                               QStringLiteral("[%1]").arg(item->keyEquivalent());
                    }
                    lines << line;
                }
                if (number == 0) {
                    lines << QStringLiteral("      (no channels yet)");
                }
            }
            continue;
        }
        lines << entryLine(checkMark(*action), action->title(), action->keyEquivalent());
    }
    lines << QString();
    if (!notice_.isEmpty()) {
        lines << QStringLiteral("! ") + shown(notice_);
    }
    if (openSubmenu_) {
        const auto item = submenuItemOf(openSubmenu_);
        const size_t count = numbered(*openSubmenu_).size();
        // The channels' wording as it always was; the other submenus say how many entries they number.
        const QString what = item && keyOf(*item) == QString(QLatin1Char(kSubmenuKey))
                                 ? QStringLiteral("a channel")
                                 : QStringLiteral("an entry");
        lines << (count > 9 ? QStringLiteral("1-%1 and Enter choose %2, Esc close").arg(count).arg(what)
                            : QStringLiteral("1-9 choose %1, Esc close").arg(what));
        if (!typedNumber_.isEmpty()) {
            lines << QStringLiteral("> ") + typedNumber_;
        }
    } else {
        lines << QStringLiteral("Press a key in [ ]; h opens Hz");
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TerminalMenuView::openSubmenu(const std::shared_ptr<Menu>& submenu) {
    if (!submenu || !submenuItemOf(submenu) || prompt_) {
        return;
    }
    openSubmenu_ = submenu;
    typedNumber_.clear();
    scheduleRedraw();
}

void TerminalMenuView::setNotice(const QString& notice) {
    notice_ = notice;
    scheduleRedraw();
}

void TerminalMenuView::present(Prompt prompt) {
    if (prompt_ && prompt_->prompt.answered) {
        // One prompt at a time: the one shown is cancelled by the new one.
        auto answered = std::move(prompt_->prompt.answered);
        prompt_.reset();
        answered(std::nullopt);
    }
    openSubmenu_.reset();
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
    if (key == kEscape) {
        finish(std::nullopt);
        return true;
    }
    if (key == kEnter || key == kNewline) {
        open.answers.push_back(QString::fromUtf8(open.typing).trimmed());
        open.typing.clear();
        if (++open.field >= open.prompt.fields.size()) {
            finish(std::move(open.answers));
        } else {
            open.typing = open.prompt.fields[open.field].text.toUtf8();
            scheduleRedraw();
        }
        return true;
    }
    if (key == kBackspace || key == kControlH) {
        // One character: the bytes of a UTF-8 sequence go together.
        while (!open.typing.isEmpty() && (static_cast<unsigned char>(open.typing.back()) & 0xC0) == 0x80) {
            open.typing.chop(1);
        }
        open.typing.chop(1);
    } else if (key == kControlU) {
        open.typing.clear();
    } else if (static_cast<unsigned char>(key) >= 0x20) {
        if (open.typing.size() < 2048) {
            open.typing.append(key);
        }
    } else {
        return false;
    }
    scheduleRedraw();
    return true;
}

bool TerminalMenuView::handleSubmenuKey(char key) {
    const auto entries = numbered(*openSubmenu_); // a copy: the command may change the submenu
    const auto choose = [&](int number) {
        openSubmenu_.reset();
        typedNumber_.clear();
        scheduleRedraw();
        if (number >= 1 && static_cast<size_t>(number) <= entries.size()) {
            entries[static_cast<size_t>(number) - 1]->trigger();
            return true;
        }
        return false;
    };
    if (key == kEscape) {
        openSubmenu_.reset();
        typedNumber_.clear();
        scheduleRedraw();
        return true;
    }
    if (key >= '0' && key <= '9') {
        typedNumber_ += QLatin1Char(key);
        const int number = typedNumber_.toInt();
        // Chosen as soon as no longer number could follow.
        if (static_cast<size_t>(number) * 10 > entries.size()) {
            return choose(number);
        }
        scheduleRedraw();
        return true;
    }
    if ((key == kEnter || key == kNewline) && !typedNumber_.isEmpty()) {
        return choose(typedNumber_.toInt());
    }
    for (const auto& item : entries) {
        if (!item->keyEquivalent().isEmpty() && item->keyEquivalent() == QString(QLatin1Char(key))) {
            return item->trigger(); // the submenu stays open (+ and - again and again)
        }
    }
    return false;
}

bool TerminalMenuView::handleKey(char key) {
    if (prompt_) {
        return handlePromptKey(key);
    }
    if (!notice_.isEmpty()) {
        notice_.clear();
        scheduleRedraw();
    }
    if (openSubmenu_ && handleSubmenuKey(key)) {
        return true;
    }
    const QString typed = QString(QLatin1Char(key));
    const auto items = menu_->items();
    for (const auto& action : items) {
        if (keyOf(*action) != typed || !action->isEnabled()) {
            continue;
        }
        if (const auto& sub = action->submenu()) {
            openSubmenu(sub);
            return true;
        }
        action->trigger();
        return true;
    }
    // The key equivalents of the submenus' entries work from the top as well.
    for (const auto& action : items) {
        if (const auto& sub = action->submenu(); sub && action->isEnabled()) {
            for (const auto& item : numbered(*sub)) {
                if (item->keyEquivalent() == typed) {
                    return item->trigger();
                }
            }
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
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL); // Enter arrives as '\r', as on a pipe '\n'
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
    char buffer[256];
    const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of input: keep showing the menu, stop reading.
            notifier_.reset();
        }
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == kEscape && i + 1 < n && (buffer[i + 1] == '[' || buffer[i + 1] == 'O')) {
            break; // an arrow or function key: not ours
        }
        handleKey(buffer[i]);
    }
}

} // namespace ondabar
