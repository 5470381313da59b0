#pragma once

#include "app/MenuModel.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QSocketNotifier;

namespace ondabar {

// Shows a menu in a terminal: every entry top to bottom with its current title and key
// equivalent, separators as rules, check marks, and one submenu that opens in place. It reads
// the menu model itself (titles, check states, submenus), so it always shows what the tray
// shows, and redraws whenever the menu or a submenu changes.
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
    // `title` heads the screen.
    TerminalMenuView(std::shared_ptr<Menu> menu, QString title, int inputFd = 0, int outputFd = 1);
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

private:
    void observeMenus();
    void scheduleRedraw();
    void redraw();
    void readInput();
    std::shared_ptr<Menu> submenu() const;

    std::shared_ptr<Menu> menu_;
    std::vector<Menu::Subscription> subscriptions_; // the menu's and its submenus'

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
