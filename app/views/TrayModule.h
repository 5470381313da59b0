#pragma once

// What the program and the tray module (ondabar-tray.so, app/views/tray/) know of each other.
// The tray's status item, its menu and the QApplication it needs map Qt's GUI libraries (Qt Gui,
// Qt Widgets, and through them xcb, fontconfig, freetype, harfbuzz, GL, ...); only the tray mode
// loads the module, so the terminal menu runs without them.
//
// The module calls nothing of the program's own code: it reads the menu model and implements the
// status view (header-only, app/MenuModel.h, app/StatusView.h) and reaches the program through
// the TrayHost it is given. The program finds the module's entry point `ondabar_tray_module` with
// dlsym (TrayModuleLoader.h).
//
// Thread contract: main thread only, as Qt's GUI is.

#include "app/MenuModel.h"
#include "app/StatusView.h"

#include <QString>

#include <cstdint>
#include <memory>

class QCoreApplication;
class QEvent;
class QObject;

namespace ondabar {

// The program's side, for the module's application object.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    // Every event the application object dispatches comes here first (the local road of the media
    // keys); the application then dispatches it as usual.
    virtual void applicationEvent(QObject* receiver, QEvent* event) = 0;
    // A media key pressed or released while one of the tray's windows (its menu) had the keyboard:
    // `keyCode` is the system-defined key code (16 play/pause, 19 fast-forward, 20 rewind). True
    // when the program took the key, which is then not dispatched further.
    virtual bool windowMediaKey(int32_t keyCode, bool isDown, bool isRepeat) = 0;
};

struct TrayModule {
    // Raised when the table changes; the program refuses a module of another version.
    static constexpr int kVersion = 3;
    int version;
    // The application object for the tray: a QApplication whose event dispatch calls `host`
    // (which must outlive it). Call once, before any other QCoreApplication exists.
    QCoreApplication* (*createApplication)(int& argc, char** argv, TrayHost* host);
    // True when the desktop has a status area to show an item in (needs the application object).
    bool (*isStatusAreaAvailable)();
    // The item in the desktop's status area (a StatusNotifierItem, or an XEmbed tray icon,
    // whichever the desktop offers) showing `menu`, titled `title`; not yet shown.
    std::unique_ptr<StatusView> (*createStatusView)(std::shared_ptr<Menu> menu, const QString& title);
};

} // namespace ondabar

extern "C" {
// The module's one exported function.
const ondabar::TrayModule* ondabar_tray_module();
using OndabarTrayModuleEntry = const ondabar::TrayModule* (*)();
}
