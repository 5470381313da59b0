#include "app/OndabarApp.h"

#include "app/platform/MediaKeyWatcher.h"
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

OndabarApp::OndabarApp(int& argc, char** argv)
    : QApplication(argc, argv) {}

bool OndabarApp::notify(QObject* receiver, QEvent* event) {
    if (event->type() == SystemDefinedQEvent::qtType()) {
        const SystemDefinedEvent& systemEvent = static_cast<SystemDefinedQEvent*>(event)->systemEvent;
        if (!MediaKeyWatcher::usesGlobalMediaKeyTap() && systemEvent.type == SystemDefinedEvent::kType &&
            static_cast<uint16_t>(systemEvent.subtype) == SystemDefinedEvent::kAuxControlButtons) {
            if (auto target = delegate()) {
                target->onMediaKeyEvent(nullptr, systemEvent);
            }
        }
    } else if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
               receiver->isWidgetType()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (const int32_t code = mediaKeyCode(key->key());
            code != 0 && !MediaKeyWatcher::usesGlobalMediaKeyTap()) {
            const int32_t state =
                event->type() == QEvent::KeyPress ? SystemDefinedEvent::kKeyDown : SystemDefinedEvent::kKeyUp;
            postEvent(this, new SystemDefinedQEvent(
                                SystemDefinedEvent::mediaKey(code, state, key->isAutoRepeat())));
            return true;
        }
    }
    return QApplication::notify(receiver, event);
}

} // namespace ondabar
