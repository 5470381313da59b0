#include "app/views/tray/TrayScroll.h"

#include <QSystemTrayIcon>
#include <QWheelEvent>

namespace ondabar {

TrayScroll::TrayScroll(QSystemTrayIcon* icon)
    : icon_(icon) {
    icon->installEventFilter(this);
}

bool TrayScroll::eventFilter(QObject* watched, QEvent* event) {
    if (watched != icon_ || event->type() != QEvent::Wheel) {
        return QObject::eventFilter(watched, event);
    }
    // A horizontal wheel turned right is louder, as a vertical one turned up.
    const QPoint angle = static_cast<QWheelEvent*>(event)->angleDelta();
    const int delta = angle.y() != 0 ? angle.y() : angle.x();
    if (handler_ && delta != 0) {
        handler_(delta);
    }
    return true;
}

} // namespace ondabar
