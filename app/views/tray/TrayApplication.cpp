#include "app/views/tray/TrayApplication.h"

#include "app/platform/SystemDefinedEvent.h"

#include <QKeyEvent>

namespace ondabar {

namespace {

// The system-defined key code of a Qt media key, or 0.
int32_t mediaKeyCode(int qtKey) {
    switch (qtKey) {
    case Qt::Key_MediaPlay:
    case Qt::Key_MediaPause:
    case Qt::Key_MediaTogglePlayPause:
        return SystemDefinedEvent::kKeyPlay;
    case Qt::Key_MediaNext:
        return SystemDefinedEvent::kKeyFast;
    case Qt::Key_MediaPrevious:
        return SystemDefinedEvent::kKeyRewind;
    default:
        return 0;
    }
}

} // namespace

TrayApplication::TrayApplication(int& argc, char** argv, TrayHost* host)
    : QApplication(argc, argv)
    , host_(host) {}

bool TrayApplication::notify(QObject* receiver, QEvent* event) {
    host_->applicationEvent(receiver, event);
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        receiver->isWidgetType()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (const int32_t code = mediaKeyCode(key->key());
            code != 0 &&
            host_->windowMediaKey(code, event->type() == QEvent::KeyPress, key->isAutoRepeat())) {
            return true;
        }
    }
    return QApplication::notify(receiver, event);
}

} // namespace ondabar
