#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QMenu;
class QSocketNotifier;

namespace ondabar {

// Shows a QMenu in a terminal: every entry top to bottom with its current title and key
// equivalent, separators as rules, check marks, and one submenu that opens in place. It reads
// the menu itself (titles, check states, submenus), so it always shows what the tray shows, and
// redraws whenever the menu changes.
//
// Keys: an entry's key equivalent triggers it; the key `submenuKey` opens the first submenu,
// whose first nine entries are numbered 1-9 (the digit triggers the entry and closes the
// submenu); Esc closes it.
//
// Thread contract: main thread. `start` puts the input terminal into non-canonical, no-echo mode
// (restored by `stop` and the destructor) and reads it through the event loop.
class TerminalMenuView : public QObject {
    Q_OBJECT
public:
    // `menu` is not owned and must outlive the view. `title` heads the screen.
    TerminalMenuView(QMenu* menu, QString title, int inputFd = 0, int outputFd = 1);
    ~TerminalMenuView() override;

    void start();
    void stop();

    // The screen as text (no terminal control sequences).
    QString render() const;
    // Acts on one key, as typed. True when the key meant something.
    bool handleKey(char key);
    bool isSubmenuOpen() const { return submenuOpen_; }

    static constexpr char kSubmenuKey = 'h';
    static constexpr char kEscape = 0x1B;

    // The key equivalent of an entry: the "keyEquivalent" property the menu's owner sets.
    static QString keyEquivalent(const QAction* action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleRedraw();
    void redraw();
    void readInput();
    QMenu* submenu() const;

    QMenu* menu_;
    QString title_;
    int inputFd_;
    int outputFd_;
    bool submenuOpen_ = false;
    bool redrawPending_ = false;
    bool started_ = false;
    bool outputIsTerminal_ = false;
    struct SavedTerminal;
    std::unique_ptr<SavedTerminal> savedTerminal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace ondabar
