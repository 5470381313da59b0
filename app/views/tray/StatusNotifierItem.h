#pragma once

#include "app/views/TrayModule.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace ondabar {

class DBusMenuExporter;
class MenuMirror;

// The records of the org.kde.StatusNotifierItem interface.
struct SniPixmap { // (iiay): width, height, ARGB32 pixels in network byte order
    int width = 0;
    int height = 0;
    QByteArray argb;
};
struct SniToolTip { // (sa(iiay)ss)
    QString iconName;
    QList<SniPixmap> pixmaps;
    QString title;
    QString description;
};

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip);

// The app's item on desktops with a StatusNotifierItem host (the panels of KDE, Xfce, LXQt, GNOME
// with its extension): an item on the session bus that the host draws and whose menu it shows.
// It says what the client is doing in every part the protocol has: IconName (the form's name in
// the icon theme, with the built-in pictures as IconPixmap for hosts that do not find it), Status
// (Active, or NeedsAttention with the problem form as the attention icon), ToolTip (the status in
// a sentence) and Menu (the model exported as com.canonical.dbusmenu, radio items included). A
// click the host does not turn into its own menu (Activate) opens the Qt menu. New-song
// notifications go to the desktop's notification service. The item registers with the host's
// watcher, and again whenever a watcher appears (a panel restarted).
//
// Thread contract: main thread only.
class StatusNotifierItem final : public QObject, public StatusView {
    Q_OBJECT
public:
    static const QString kWatcherService;
    static const QString kItemPath;
    static const QString kMenuPath;

    StatusNotifierItem(std::shared_ptr<Menu> menu, const QString& title, QDBusConnection bus);
    ~StatusNotifierItem() override;

    // Whether `bus` has a StatusNotifierItem watcher, and whether one of its hosts is there to
    // draw items (asked of the watcher, at most 2 s).
    static bool isWatcherOn(const QDBusConnection& bus);
    static bool isHostOn(const QDBusConnection& bus);

    bool show() override;
    void showMessage(const QString& title, const QString& message) override;
    void setStatus(StatusIcon icon, const QString& text) override;
    void setScrollHandler(std::function<void(int delta)> handler) override {
        scrollHandler_ = std::move(handler);
    }
    void present(Prompt prompt) override;

    // What the item's properties hold (see the class comment).
    QString title() const { return title_; }
    QString status() const;
    QString iconName() const { return statusIconName(icon_); }
    QString attentionIconName() const;
    QList<SniPixmap> iconPixmap() const;
    QList<SniPixmap> attentionIconPixmap() const;
    SniToolTip toolTip() const;
    QString serviceName() const { return serviceName_; }
    void activate(int x, int y);
    // The host's Scroll: the wheel over the item (a vertical delta up is louder, as a horizontal
    // one to the right).
    void scroll(int delta, const QString& orientation);

Q_SIGNALS:
    void iconChanged();
    void statusChanged(const QString& status);
    void toolTipChanged();

private:
    void registerWithWatcher();

    QString title_;
    QDBusConnection bus_;
    std::unique_ptr<MenuMirror> menu_;
    std::unique_ptr<DBusMenuExporter> exporter_;
    QDBusServiceWatcher* watcher_ = nullptr; // owned by this object
    QString serviceName_;
    StatusIcon icon_ = StatusIcon::Idle;
    QString text_;
    bool shown_ = false;
    std::function<void(int)> scrollHandler_;
};

// org.kde.StatusNotifierItem on the item's object.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QList<ondabar::SniPixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(QList<ondabar::SniPixmap> OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(QList<ondabar::SniPixmap> AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(ondabar::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(QString IconThemePath READ none)
public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem* item);
    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("ondabar"); }
    QString title() const { return item_->title(); }
    QString status() const { return item_->status(); }
    int windowId() const { return 0; }
    bool itemIsMenu() const { return true; }
    QString iconName() const { return item_->iconName(); }
    QList<SniPixmap> iconPixmap() const { return item_->iconPixmap(); }
    QString attentionIconName() const { return item_->attentionIconName(); }
    QList<SniPixmap> attentionIconPixmap() const { return item_->attentionIconPixmap(); }
    SniToolTip toolTip() const { return item_->toolTip(); }
    QDBusObjectPath menu() const { return QDBusObjectPath(StatusNotifierItem::kMenuPath); }
    QString none() const { return {}; }
    QList<SniPixmap> noPixmaps() const { return {}; }

public Q_SLOTS:
    void Activate(int x, int y) { item_->activate(x, y); }
    void ContextMenu(int x, int y) { item_->activate(x, y); }
    void SecondaryActivate(int, int) {}
    void Scroll(int delta, const QString& orientation) { item_->scroll(delta, orientation); }

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    StatusNotifierItem* item_;
};

} // namespace ondabar

Q_DECLARE_METATYPE(ondabar::SniPixmap)
Q_DECLARE_METATYPE(ondabar::SniToolTip)
