#pragma once

#include <QApplication>

#include <memory>

namespace ondabar {

class MediaKeyReceiver;

// The application object. Its one addition to QApplication is the event hook that is the local
// road for media keys: when the media-key watcher uses no global tap, the system-defined media-key
// events dispatched to the application go to the delegate's `onMediaKeyEvent` (and are then
// dispatched as usual). Media-key presses that reach one of the app's own windows (its menu) are
// turned into such events on that road as well. Main thread.
class OndabarApp : public QApplication {
    Q_OBJECT
public:
    OndabarApp(int& argc, char** argv);

    void setDelegate(std::weak_ptr<MediaKeyReceiver> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<MediaKeyReceiver> delegate() const { return delegate_.lock(); }

    // The event dispatch (QCoreApplication::sendEvent and the event loop come through here).
    bool notify(QObject* receiver, QEvent* event) override;

private:
    std::weak_ptr<MediaKeyReceiver> delegate_;
};

} // namespace ondabar
