/*
 * Wraps a system tray icon, opens one borrowed menu from either mouse button, and announces each
 * message by signal before trying to show it.
 */
#include "app/platform/StatusItem.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

namespace ondabar {

StatusItem::StatusItem()
    : icon_(std::make_unique<QSystemTrayIcon>()) {
    // A left click opens the same menu as the right click does.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The Context reason is left out because the icon opens its context menu itself; handling
        // it here would open the menu twice.
        if (menu_ && (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)) {
            menu_->popup(QCursor::pos());
        }
    });
}

StatusItem::~StatusItem() {
    icon_->setContextMenu(nullptr);
}

bool StatusItem::isAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItem::setImage(const QIcon& image) {
    icon_->setIcon(image);
}

QIcon StatusItem::image() const {
    return icon_->icon();
}

void StatusItem::setMenu(QMenu* menu) {
    menu_ = menu;
    icon_->setContextMenu(menu);
}

void StatusItem::setToolTip(const QString& text) {
    icon_->setToolTip(text);
}

bool StatusItem::show() {
    if (!isAvailable()) {
        return false;
    }
    icon_->show();
    return true;
}

void StatusItem::showMessage(const QString& title, const QString& message) {
    // Emitted before the visibility check, so listeners hear of messages that a hidden icon cannot
    // show.
    Q_EMIT messageRequested(title, message);
    if (icon_->isVisible()) {
        // The timeout is in milliseconds, so 5 seconds.
        icon_->showMessage(title, message, icon_->icon(), 5000);
    }
}

} // namespace ondabar
