#pragma once

#include <QCoreApplication>

#include <memory>

namespace ondabar {

class MediaKeyReceiver;

// The application object of the terminal menu, and the event hook every application object of
// the app shares (the tray's, a QApplication, lives in the tray module and calls the same hook
// through the program's TrayHost, TrayModuleLoader::host()). The hook is the local road for media keys: when
// the media-key watcher uses no global tap, the system-defined media-key events dispatched to the application
// go to the delegate's `onMediaKeyEvent` (and are then dispatched as usual). Media keys pressed in one of the
// tray's own windows (its menu) are turned into such events on that road as well.
//
// Thread contract: main thread.
class OndabarApp final : public QCoreApplication {
public:
    OndabarApp(int& argc, char** argv);

    // The one delegate of the process (the hook is process-wide, like the application object).
    static void setDelegate(std::weak_ptr<MediaKeyReceiver> delegate);
    static std::shared_ptr<MediaKeyReceiver> delegate();

    // The hook, for every event an application object dispatches.
    static void sendEvent(QEvent* event);

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace ondabar
