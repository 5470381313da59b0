#pragma once

// The mouse wheel over the XEmbed tray icon: the tray host sends wheel events to the icon's
// window, which Qt hands to the QSystemTrayIcon object, where an event filter takes them. (A
// StatusNotifierItem host calls the item's Scroll instead: StatusNotifierItem.h.) The handler gets
// the delta on the main thread (120 a notch, positive when turned away from the user).
//
// Thread contract: main thread.

#include <QObject>
#include <QPointer>

#include <functional>

class QSystemTrayIcon;

namespace ondabar {

class TrayScroll final : public QObject {
    Q_OBJECT
public:
    explicit TrayScroll(QSystemTrayIcon* icon);

    void setHandler(std::function<void(int delta)> handler) { handler_ = std::move(handler); }
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QSystemTrayIcon> icon_;
    std::function<void(int)> handler_;
};

} // namespace ondabar
