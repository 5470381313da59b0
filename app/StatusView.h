#pragma once

#include <QString>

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
// tip and notifications) or the terminal menu (its status line). The controller makes one at
// launch, when the process has a place to show it. Main thread.
class StatusView {
public:
    virtual ~StatusView() = default;
    // Shows the view; false when it cannot be shown (the desktop has no status area).
    virtual bool show() = 0;
    // A passing desktop notification (when the view can show one).
    virtual void showMessage(const QString& title, const QString& message) = 0;
    // The status: its form, and the status in a sentence ("Playing: Artist - [Title]",
    // "Dead Station: connection refused - retrying").
    virtual void setStatus(StatusIcon icon, const QString& text) = 0;
};

} // namespace ondabar
