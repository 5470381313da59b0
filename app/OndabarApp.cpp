#include "app/OndabarApp.h"

#include "app/platform/MediaKeyWatcher.h"
#include "app/platform/SystemDefinedEvent.h"

namespace ondabar {

namespace {

// Held weakly, so registering does not keep the receiver alive; once it has gone, events find no
// target.
std::weak_ptr<MediaKeyReceiver>& delegateSlot() {
    static std::weak_ptr<MediaKeyReceiver> delegate;
    return delegate;
}

} // namespace

OndabarApp::OndabarApp(int& argc, char** argv)
    : QCoreApplication(argc, argv) {}

void OndabarApp::setDelegate(std::weak_ptr<MediaKeyReceiver> delegate) {
    delegateSlot() = std::move(delegate);
}

std::shared_ptr<MediaKeyReceiver> OndabarApp::delegate() {
    return delegateSlot().lock();
}

void OndabarApp::sendEvent(QEvent* event) {
    if (event->type() != SystemDefinedQEvent::qtType()) {
        return;
    }
    // The type check above is what makes this downcast valid.
    const SystemDefinedEvent& systemEvent = static_cast<SystemDefinedQEvent*>(event)->systemEvent;
    if (!MediaKeyWatcher::usesGlobalMediaKeyTap() && systemEvent.type == SystemDefinedEvent::kType &&
        static_cast<uint16_t>(systemEvent.subtype) == SystemDefinedEvent::kAuxControlButtons) {
        if (auto target = delegate()) {
            target->onMediaKeyEvent(nullptr, systemEvent);
        }
    }
}

bool OndabarApp::notify(QObject* receiver, QEvent* event) {
    sendEvent(event);
    return QCoreApplication::notify(receiver, event);
}

} // namespace ondabar
