#pragma once

#include "app/MenuModel.h"
#include "app/StatusView.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;

namespace ondabar {

// Shows a menu in a terminal: every entry top to bottom with its current title and key, separators
// as rules, check marks, one submenu at a time opened in place with its entries numbered, and the
// client's status line. It renders whatever the menu model holds (titles, keys, check states,
// submenus) and redraws when the menu, a submenu or the status changes. Outside text (every title)
// is made printable first, so no name can act on the terminal.
//
// Keys: an entry's key (its key equivalent, else its access key) runs it, or opens its submenu.
// In a submenu a number chooses the entry: at once when no longer number starts with it, else
// after Enter (or once the next digit rules the longer numbers out); Backspace takes a digit back;
// Esc forgets the digits, or closes the submenu. A submenu longer than the terminal is shown a
// page at a time ('<' and '>', or Page Up and Page Down). The keys of the submenus' own entries
// ("+" and "-" of the volume) work from the top and inside their submenu, which stays open.
//
// A prompt (app/Prompt.h) takes the screen and asks for its fields one line at a time: typed
// text, Backspace, Ctrl-U to clear, Enter for the next field, Esc to cancel. A notice (the reason
// something was refused) is shown under the status until the next key.
//
// On a terminal the view takes the screen (the terminal's alternate screen, given back by `stop`)
// and redraws it in place; on anything else (a pipe, a file) it writes the whole menu once and
// then, for each change, the lines the screen did not have before.
//
// Thread contract: main thread. `start` puts the input terminal into non-canonical, no-echo mode
// (restored by `stop` and the destructor) and reads it through the event loop.
class TerminalMenuView : public QObject, public StatusView {
    Q_OBJECT
public:
    // `title` heads the screen.
    TerminalMenuView(std::shared_ptr<Menu> menu, QString title, int inputFd = 0, int outputFd = 1);
    ~TerminalMenuView() override;

    void start();
    void stop();

    // ---- StatusView ----
    bool show() override;
    // The song line shows a new song already; a terminal has no passing notifications.
    void showMessage(const QString&, const QString&) override {}
    void setStatus(StatusIcon icon, const QString& text) override;
    void showNotice(const QString& message) override;
    void offerSubmenu(const std::shared_ptr<Menu>& submenu) override;
    void present(Prompt prompt) override;

    // The screen as lines of text (no terminal control sequences), joined by "\n".
    QString render() const;
    // Acts on one key, as typed. True when the key meant something.
    bool handleKey(char key);
    bool isSubmenuOpen() const { return openEntry_ != nullptr; }
    bool isPrompting() const { return prompt_.has_value(); }
    // Rows the screen has; a longer submenu is shown in pages (0: no limit). Set from the terminal
    // at each redraw; tests set it.
    void setScreenRows(int rows) { rows_ = rows; }

    static constexpr char kEscape = 0x1B;
    static constexpr char kPageUpKey = '<';
    static constexpr char kPageDownKey = '>';

private:
    struct SavedTerminal;

    void scheduleRedraw();
    void redraw();
    void readInput();
    void handleSequence(const std::string& sequence);
    QStringList lines() const;
    // The open submenu's entries that can be chosen (separators left out), and how many fit a page.
    std::vector<std::shared_ptr<MenuItem>> choices() const;
    int pageSize() const;
    int pageCount() const;
    void openSubmenu(const MenuItem* entry);
    void closeSubmenu();
    bool typeDigit(char digit);
    bool choose(int number);
    bool handlePromptKey(char key);
    QStringList promptLines() const;

    std::shared_ptr<Menu> menu_;
    MenuTreeSubscription subscription_; // the menu's and its submenus'

    QString title_;
    QString statusText_;
    int inputFd_;
    int outputFd_;
    const MenuItem* openEntry_ = nullptr; // the entry whose submenu is open
    int page_ = 0;
    QString typed_; // digits of a number typed in the open submenu
    QString notice_;
    struct OpenPrompt {
        Prompt prompt;
        size_t field = 0;
        std::vector<QString> answers;
        QByteArray typing; // the field's text as typed (UTF-8)
    };
    std::optional<OpenPrompt> prompt_;
    int rows_ = 0;
    int columns_ = 0;
    bool redrawPending_ = false;
    bool started_ = false;
    bool outputIsTerminal_ = false;
    QSet<QString> written_;    // the lines of the screen last written to a non-terminal output
    std::string pendingInput_; // an escape sequence cut between two reads
    std::unique_ptr<SavedTerminal> savedTerminal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace ondabar
