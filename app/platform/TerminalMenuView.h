#pragma once

#include "app/MenuModel.h"
#include "app/Prompt.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace ondabar {

// Shows a menu in a terminal: every entry top to bottom with its current title and key
// equivalent, separators as rules, check marks, and one submenu at a time, open in place under
// its entry. It reads the menu model itself (titles, check states, submenus, key equivalents), so
// it always shows what the tray shows, and redraws whenever the menu or a submenu changes.
//
// Keys: an entry's key equivalent triggers it, or opens its submenu when it has one; the key
// equivalents of the submenus' entries ("+" and "-" of the volume) work from the top as well.
// In an open submenu its entries are numbered: a digit chooses (with ten entries or more, the
// digits of a number, ended by Enter once they could still start a longer one) and closes the
// submenu; Esc closes it. A prompt (PromptPresenter) asks for one field per line: typed text,
// Backspace, Enter for the next field, Esc to cancel. A notice (the reason something was refused)
// is shown under the menu until the next key.
//
// Thread contract: main thread. `start` puts the input terminal into non-canonical, no-echo mode
// (restored by `stop` and the destructor) and reads it through the event loop.
class TerminalMenuView : public QObject, public PromptPresenter {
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
    bool isSubmenuOpen() const { return openSubmenu_ != nullptr; }
    bool isPrompting() const { return prompt_.has_value(); }

    // Opens `submenu` (one of the menu's) as if its key had been pressed.
    void openSubmenu(const std::shared_ptr<Menu>& submenu);
    void setNotice(const QString& notice);
    void present(Prompt prompt) override;

    // The key of the first submenu whose entry has no key equivalent of its own ("Hz").
    static constexpr char kSubmenuKey = 'h';
    static constexpr char kEscape = 0x1B;

private:
    void observeMenus();
    void scheduleRedraw();
    void redraw();
    void readInput();
    bool handleSubmenuKey(char key);
    bool handlePromptKey(char key);
    std::shared_ptr<MenuItem> submenuItemOf(const std::shared_ptr<Menu>& submenu) const;
    // The key that opens or triggers `item` here: its key equivalent, or kSubmenuKey.
    QString keyOf(const MenuItem& item) const;
    // The entries a submenu numbers (all but separators).
    static std::vector<std::shared_ptr<MenuItem>> numbered(const Menu& submenu);

    std::shared_ptr<Menu> menu_;
    std::vector<Menu::Subscription> subscriptions_; // the menu's and its submenus'

    QString title_;
    int inputFd_;
    int outputFd_;
    std::shared_ptr<Menu> openSubmenu_;
    QString typedNumber_;
    QString notice_;
    struct OpenPrompt {
        Prompt prompt;
        size_t field = 0;
        std::vector<QString> answers;
        QByteArray typing; // the field's text as typed (UTF-8)
    };
    std::optional<OpenPrompt> prompt_;
    bool redrawPending_ = false;
    bool started_ = false;
    bool outputIsTerminal_ = false;
    struct SavedTerminal;
    std::unique_ptr<SavedTerminal> savedTerminal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace ondabar
