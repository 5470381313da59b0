#pragma once

#include "app/MenuModel.h"
#include "app/Prompt.h"

#include <QString>

#include <functional>
#include <memory>

namespace ondabar {

// The three forms of the status item's image: playing (also while connecting or buffering), idle
// (nothing plays, or paused), and a problem.
enum class StatusIcon { Playing, Idle, Problem };

// The icon theme name of each form; the pictures are installed under these names in the hicolor
// theme and built into the tray module.
inline QString statusIconName(StatusIcon icon) {
    switch (icon) {
    case StatusIcon::Playing:
        return QStringLiteral("ondabar-playing");
    case StatusIcon::Idle:
        return QStringLiteral("ondabar-idle");
    case StatusIcon::Problem:
        return QStringLiteral("ondabar-problem");
    }
    return QStringLiteral("ondabar-idle");
}

// A view that shows the client's status beside the menu: the tray's status item (its image, tool
// tip and notifications) or the terminal menu (its status line). It also asks the user what the
// menu's commands need to know (prompts: a small dialog, or lines of the terminal). The
// controller makes one at launch, when the process has a place to show it. Main thread.
class StatusView : public PromptPresenter {
public:
    virtual ~StatusView() = default;
    // Shows the view; false when it cannot be shown (the desktop has no status area).
    virtual bool show() = 0;
    // A passing desktop notification (when the view can show one).
    virtual void showMessage(const QString& title, const QString& message) = 0;
    // The status: its form, and the status in a sentence ("Playing: Artist - [Title]",
    // "Dead Station: connection refused - retrying").
    virtual void setStatus(StatusIcon icon, const QString& text) = 0;
    // Something the user should read now (a refusal, a recording that stopped): a notification
    // of the tray, a line of the terminal menu.
    virtual void showNotice(const QString& message) { showMessage(QStringLiteral("Ondabar"), message); }
    // A submenu to bring up now (the stations a search found), in a view that opens submenus
    // itself; the tray's opens when the user points at it.
    virtual void offerSubmenu(const std::shared_ptr<Menu>& submenu) { (void)submenu; }
    // The mouse wheel over the view where it has one (the tray icon, when the tray host delivers
    // it): `delta` in eighths of a degree (120 a notch), positive when turned away from the user.
    virtual void setScrollHandler(std::function<void(int delta)> handler) { (void)handler; }
    // A view that cannot ask answers that the user cancelled.
    void present(Prompt prompt) override {
        if (prompt.answered) {
            prompt.answered(std::nullopt);
        }
    }
};

} // namespace ondabar
