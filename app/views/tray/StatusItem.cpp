#include "app/views/tray/StatusItem.h"

#include "app/views/tray/MenuMirror.h"
#include "app/views/tray/PromptDialog.h"
#include "app/views/tray/TrayScroll.h"

#include <QCursor>
#include <QSystemTrayIcon>

namespace ondabar {

StatusItem::StatusItem(std::shared_ptr<Menu> menu, const QString& title)
    : title_(title)
    , menu_(std::make_unique<MenuMirror>(std::move(menu)))
    , icon_(std::make_unique<QSystemTrayIcon>())
    , scroll_(std::make_unique<TrayScroll>(icon_.get())) {
    icon_->setIcon(image(StatusIcon::Idle));
    icon_->setToolTip(title);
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

QIcon StatusItem::image(StatusIcon icon) {
    const QString name = statusIconName(icon);
    QIcon builtIn;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        builtIn.addFile(QStringLiteral(":/icons/hicolor/%1x%1/status/%2.png").arg(size).arg(name),
                        QSize(size, size));
    }
    return QIcon::fromTheme(name, builtIn);
}

QIcon StatusItem::image() const {
    return icon_->icon();
}

QString StatusItem::toolTip() const {
    return icon_->toolTip();
}

bool StatusItem::show() {
    if (!isAvailable()) {
        return false;
    }
    icon_->show();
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
    if (icon_->isVisible()) {
        icon_->showMessage(title, message, icon_->icon(), 5000);
    }
}

void StatusItem::setStatus(StatusIcon icon, const QString& text) {
    icon_->setIcon(image(icon));
    icon_->setToolTip(QStringLiteral("%1\n%2").arg(title_, text));
}

} // namespace ondabar
