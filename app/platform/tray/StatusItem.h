#pragma once

#include "app/platform/TrayModule.h"

#include <QIcon>
#include <QObject>

#include <memory>

class QSystemTrayIcon;

namespace ondabar {

class MenuMirror;
class TrayScroll;

// The app's item in the desktop's status area (StatusNotifierItem or XEmbed tray, whichever the
// desktop offers): the application's image "StatusBarButtonImage", which opens the status menu
// (a MenuMirror of the model) on either mouse button; the mouse wheel over it goes to the scroll
// handler (TrayScroll.h) and prompts are small dialogs (PromptDialog.h). Main thread.
class StatusItem final : public QObject, public StatusView {
    Q_OBJECT
public:
    StatusItem(std::shared_ptr<Menu> menu, const QString& toolTip);
    ~StatusItem() override;

    // True when the desktop has a status area to show the item in.
    static bool isAvailable();

    bool show() override;
    void showMessage(const QString& title, const QString& message) override;
    bool hasImage() const override;
    void setScrollHandler(std::function<void(int delta)> handler) override;
    void present(Prompt prompt) override;

    QIcon image() const;
    MenuMirror* menu() const { return menu_.get(); }

private:
    std::unique_ptr<MenuMirror> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<TrayScroll> scroll_;
};

} // namespace ondabar
