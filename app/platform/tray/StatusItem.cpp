#include "app/platform/tray/StatusItem.h"

#include "app/platform/tray/MenuMirror.h"
#include "app/platform/tray/PromptDialog.h"
#include "app/platform/tray/TrayScroll.h"

#include <QCursor>
#include <QSystemTrayIcon>

namespace ondabar {

StatusItem::StatusItem(std::shared_ptr<Menu> menu, const QString& toolTip)
    : menu_(std::make_unique<MenuMirror>(std::move(menu)))
    , icon_(std::make_unique<QSystemTrayIcon>())
    , scroll_(std::make_unique<TrayScroll>(icon_.get())) {
    icon_->setIcon(QIcon(QStringLiteral(":/StatusBarButtonImage")));
    icon_->setToolTip(toolTip);
    icon_->setContextMenu(menu_.get());
    // A left click opens the same menu as the right click does.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            menu_->popup(QCursor::pos());
        }
    });
}

StatusItem::~StatusItem() {
    scroll_.reset();
    icon_->setContextMenu(nullptr);
    icon_.reset();
}

bool StatusItem::isAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon StatusItem::image() const {
    return icon_->icon();
}

bool StatusItem::hasImage() const {
    // An icon built from a file name is not null even when the file cannot be loaded, so a pixmap
    // is requested to prove there is an image.
    return !image().isNull() && !image().pixmap(22, 22).isNull();
}

bool StatusItem::show() {
    if (!isAvailable()) {
        return false;
    }
    icon_->show();
    scroll_->watchStatusNotifierItem(); // a StatusNotifierItem exists once shown, if the desktop takes one
    return true;
}

void StatusItem::setScrollHandler(std::function<void(int delta)> handler) {
    scroll_->setHandler(std::move(handler));
}

void StatusItem::present(Prompt prompt) {
    auto* dialog = new PromptDialog(std::move(prompt)); // deletes itself when closed
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void StatusItem::showMessage(const QString& title, const QString& message) {
    // A message for a hidden icon is dropped; otherwise it is requested for 5000 ms, that is five
    // seconds.
    if (icon_->isVisible()) {
        icon_->showMessage(title, message, icon_->icon(), 5000);
    }
}

} // namespace ondabar
