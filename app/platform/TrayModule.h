#pragma once

// What the program and the tray module (ondabar-tray.so, app/platform/tray/) know of each other.
// The tray's status item, its menu and the QApplication it needs map Qt's GUI libraries (Qt Gui,
// Qt Widgets, and through them xcb, fontconfig, freetype, harfbuzz, GL, ...); only the tray mode
// loads the module, so the terminal menu runs without them.
//
// The module calls nothing of the program's own code: it reads the menu model (header-only,
// app/MenuModel.h) and reaches the program through the TrayHost it is given. The program finds
// the module's entry point `ondabar_tray_module` with dlsym (TrayModuleLoader.h).
//
// Thread contract: main thread only, as Qt's GUI is.

#include "app/MenuModel.h"
#include "app/Prompt.h"

#include <QString>

#include <cstdint>
#include <functional>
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

// The item in the desktop's status area (StatusNotifierItem or XEmbed tray, whichever the desktop
// offers): the application's image, which opens the status menu on either mouse button. Prompts
// are presented as small dialogs.
class StatusView : public PromptPresenter {
public:
    virtual ~StatusView() = default;
    // Shows the item; false when the desktop has no status area.
    virtual bool show() = 0;
    // A passing desktop notification next to the item (when it is shown).
    virtual void showMessage(const QString& title, const QString& message) = 0;
    // Whether the item's image could be loaded at the size of a status area (22 px).
    virtual bool hasImage() const = 0;
    // The mouse wheel over the item, where the tray host delivers it: `delta` in eighths of a
    // degree (120 a notch), positive when turned away from the user.
    virtual void setScrollHandler(std::function<void(int delta)> handler) = 0;
};

struct TrayModule {
    // Raised when the table changes; the program refuses a module of another version.
    static constexpr int kVersion = 2;
    int version;
    // The application object for the tray: a QApplication whose event dispatch calls `host`
    // (which must outlive it). Call once, before any other QCoreApplication exists.
    QCoreApplication* (*createApplication)(int& argc, char** argv, TrayHost* host);
    // True when the desktop has a status area to show an item in (needs the application object).
    bool (*isStatusAreaAvailable)();
    // A status item showing `menu` with the tool tip `toolTip`; not yet shown.
    std::unique_ptr<StatusView> (*createStatusView)(std::shared_ptr<Menu> menu, const QString& toolTip);
};

} // namespace ondabar

extern "C" {
// The module's one exported function.
const ondabar::TrayModule* ondabar_tray_module();
using OndabarTrayModuleEntry = const ondabar::TrayModule* (*)();
}
