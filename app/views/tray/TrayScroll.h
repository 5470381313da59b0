#pragma once

// The mouse wheel over the tray icon. Hosts of the XEmbed tray send wheel events to the icon's
// window, which Qt hands to the QSystemTrayIcon object: an event filter takes them there. Hosts of
// StatusNotifierItems call the item's Scroll method on the session bus, which Qt's own item
// answers without passing it on: a message filter on the bus connection of Qt's item sees the
// call first (and leaves the answer to Qt). Either way the handler gets the delta on the main
// thread (120 a notch, positive when turned away from the user).
//
// Thread contract: main thread; the bus filter runs on Qt's D-Bus thread and posts.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace ondabar {

class TrayScroll final : public QObject {
    Q_OBJECT
public:
    explicit TrayScroll(QSystemTrayIcon* icon);
    ~TrayScroll() override;

    void setHandler(std::function<void(int delta)> handler) { handler_ = std::move(handler); }
    // Looks for the bus connection of the item Qt registered when the icon was shown; true when
    // the Scroll calls of a StatusNotifierItem host will be heard.
    bool watchStatusNotifierItem();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The delta of a Scroll call, from the main thread's point of view (posted by the bus filter).
    void scrolled(int delta, bool horizontal);

private:
    struct BusFilter;
    QPointer<QSystemTrayIcon> icon_;
    std::function<void(int)> handler_;
    std::shared_ptr<BusFilter> busFilter_;
    void* filterData_ = nullptr; // the filter's user data, which libdbus frees
};

} // namespace ondabar
