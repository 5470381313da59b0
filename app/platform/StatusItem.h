#pragma once

#include <QIcon>
#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace ondabar {

// The app's item in the desktop's status area (StatusNotifierItem or XEmbed tray, whichever the
// desktop offers): an image that opens the status menu on either mouse button. Main thread.
class StatusItem : public QObject {
    Q_OBJECT
public:
    StatusItem();
    ~StatusItem() override;

    // True when the desktop has a status area to show the item in.
    static bool isAvailable();

    void setImage(const QIcon& image);
    QIcon image() const;
    // Not owned; must outlive the item or be detached with setMenu(nullptr).
    void setMenu(QMenu* menu);
    QMenu* menu() const { return menu_; }
    void setToolTip(const QString& text);
    // Shows the item when the desktop has a status area; false when it has none.
    bool show();
    // A passing desktop notification next to the item (when the item is shown).
    void showMessage(const QString& title, const QString& message);

Q_SIGNALS:
    // Every notification asked for, whether or not the desktop could show it.
    void messageRequested(const QString& title, const QString& message);

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    QMenu* menu_ = nullptr;
};

} // namespace ondabar
