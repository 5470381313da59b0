#pragma once

#include "app/MenuModel.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <memory>

namespace ondabar {

// The records of the com.canonical.dbusmenu interface.
struct DBusMenuLayoutItem { // (ia{sv}av)
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};
struct DBusMenuItemProperties { // (ia{sv})
    int id = 0;
    QVariantMap properties;
};
struct DBusMenuEvent { // (isvu)
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

// A menu model exported on the session bus as com.canonical.dbusmenu, the menu a
// StatusNotifierItem names for its host to show (as the host's own menu: GTK in Xfce, Qt in KDE).
// Every entry of the model is an item (separators, radio items for the exclusive choice,
// check marks, submenus, key equivalents as shortcuts); a click on one runs the entry's command;
// any change of the model is announced as a new layout.
//
// Thread contract: main thread only (QtDBus delivers the calls there).
class DBusMenuExporter : public QObject {
    Q_OBJECT
public:
    explicit DBusMenuExporter(std::shared_ptr<Menu> menu);
    ~DBusMenuExporter() override;

    // Registers the menu at `path` on `bus`; false when the path is taken.
    bool exportOn(QDBusConnection bus, const QString& path);

    // What the interface answers (see its adaptor).
    uint layout(int parentId, int depth, const QStringList& names, DBusMenuLayoutItem& layout);
    QList<DBusMenuItemProperties> groupProperties(const QList<int>& ids, const QStringList& names);
    QDBusVariant property(int id, const QString& name);
    // Runs the entry's command for a "clicked" event; false when no item has that id.
    bool event(int id, const QString& eventId);
    uint revision() const { return revision_; }

Q_SIGNALS:
    void layoutUpdated(uint revision, int parent);

private:
    int idOf(const MenuItem* item);
    std::shared_ptr<MenuItem> itemOf(int id) const;
    DBusMenuLayoutItem node(int id, const std::shared_ptr<Menu>& children, int depth,
                            const QStringList& names);
    QVariantMap propertiesOf(const MenuItem& item, const QStringList& names) const;
    void changed();

    std::shared_ptr<Menu> menu_;
    MenuTreeSubscription subscription_;
    std::map<const MenuItem*, int> ids_;
    std::map<int, std::weak_ptr<MenuItem>> items_;
    int lastId_ = 0;
    uint revision_ = 1;
    bool announcePending_ = false;
    QDBusConnection bus_{QString()};
    QString path_;
};

// com.canonical.dbusmenu on the exporter's object.
class DBusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    explicit DBusMenuAdaptor(DBusMenuExporter* exporter);
    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    // (The types in the slots' signatures are spelt out with their namespace: QtDBus finds their
    // marshalling by the name moc records.)
public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   ondabar::DBusMenuLayoutItem& layout);
    QList<ondabar::DBusMenuItemProperties> GetGroupProperties(const QList<int>& ids,
                                                              const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const QList<ondabar::DBusMenuEvent>& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

Q_SIGNALS:
    // Every change is announced as a new layout (the menus are small); no ItemsPropertiesUpdated.
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenuExporter* exporter_;
};

} // namespace ondabar

Q_DECLARE_METATYPE(ondabar::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(ondabar::DBusMenuItemProperties)
Q_DECLARE_METATYPE(ondabar::DBusMenuEvent)
