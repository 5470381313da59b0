#pragma once

#include "app/views/TrayModule.h"

#include <QIcon>
#include <QObject>

#include <memory>

class QSystemTrayIcon;

namespace ondabar {

class MenuMirror;
class TrayScroll;

// The app's item in an XEmbed tray (desktops without a StatusNotifierItem host): a tray icon
// with the image of the status's form, the status as its tool tip, which opens the status menu (a
// MenuMirror of the model) on either mouse button. The mouse wheel over it goes to the scroll
// handler (TrayScroll.h); prompts are small dialogs (PromptDialog.h). Main thread.
class StatusItem final : public QObject, public StatusView {
    Q_OBJECT
public:
    StatusItem(std::shared_ptr<Menu> menu, const QString& title);
    ~StatusItem() override;

    // True when the desktop has a status area to show the item in.
    static bool isAvailable();
    // The picture of `icon` in every size of the theme (the installed icon theme's, else the one
    // built into the module).
    static QIcon image(StatusIcon icon);

    bool show() override;
    void showMessage(const QString& title, const QString& message) override;
    void setStatus(StatusIcon icon, const QString& text) override;
    void setScrollHandler(std::function<void(int delta)> handler) override;
    void present(Prompt prompt) override;

    QIcon image() const;
    QString toolTip() const;
    MenuMirror* menu() const { return menu_.get(); }

private:
    QString title_;
    std::unique_ptr<MenuMirror> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<TrayScroll> scroll_;
};

} // namespace ondabar
