#include "app/views/tray/DBusMenuExporter.h"

#include <QDBusMetaType>
#include <QTimer>

namespace ondabar {

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children) {
        argument << QDBusVariant(QVariant::fromValue(child));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

namespace {

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<QList<DBusMenuItemProperties>>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<QList<DBusMenuEvent>>();
        qDBusRegisterMetaType<QList<QStringList>>();
        return true;
    }();
    (void)registered;
}

// A title as the menu protocol writes it: an underscore marks a mnemonic, so one that is part of
// the text is doubled.
QString label(const QString& title) {
    QString text = title;
    return text.replace(QLatin1Char('_'), QLatin1String("__"));
}

} // namespace

DBusMenuExporter::DBusMenuExporter(std::shared_ptr<Menu> menu)
    : menu_(menu)
    , subscription_(std::move(menu), [this](const MenuItem*) { changed(); }) {
    registerTypes();
    new DBusMenuAdaptor(this);
}

DBusMenuExporter::~DBusMenuExporter() {
    if (!path_.isEmpty()) {
        bus_.unregisterObject(path_);
    }
}

bool DBusMenuExporter::exportOn(QDBusConnection bus, const QString& path) {
    if (!bus.registerObject(path, this, QDBusConnection::ExportAdaptors)) {
        return false;
    }
    bus_ = bus;
    path_ = path;
    return true;
}

int DBusMenuExporter::idOf(const MenuItem* item) {
    const auto found = ids_.find(item);
    if (found != ids_.end()) {
        return found->second;
    }
    return ids_[item] = ++lastId_;
}

std::shared_ptr<MenuItem> DBusMenuExporter::itemOf(int id) const {
    const auto found = items_.find(id);
    return found == items_.end() ? nullptr : found->second.lock();
}

QVariantMap DBusMenuExporter::propertiesOf(const MenuItem& item, const QStringList& names) const {
    QVariantMap properties;
    if (item.isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        properties.insert(QStringLiteral("label"), label(item.title()));
        properties.insert(QStringLiteral("enabled"), item.isEnabled());
        properties.insert(QStringLiteral("visible"), true);
        if (item.isExclusive() || item.isCheckable()) {
            properties.insert(QStringLiteral("toggle-type"),
                              item.isExclusive() ? QStringLiteral("radio") : QStringLiteral("checkmark"));
            properties.insert(QStringLiteral("toggle-state"), item.isChecked() ? 1 : 0);
        }
        if (item.submenu()) {
            properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        }
        if (!item.keyEquivalent().isEmpty()) {
            properties.insert(QStringLiteral("shortcut"),
                              QVariant::fromValue(QList<QStringList>{{item.keyEquivalent()}}));
        }
    }
    if (!names.isEmpty()) {
        for (auto it = properties.begin(); it != properties.end();) {
            it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
        }
    }
    return properties;
}

DBusMenuLayoutItem DBusMenuExporter::node(int id, const std::shared_ptr<Menu>& children, int depth,
                                          const QStringList& names) {
    DBusMenuLayoutItem layout;
    layout.id = id;
    if (id == 0) {
        layout.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (const auto item = itemOf(id)) {
        layout.properties = propertiesOf(*item, names);
    }
    if (!children || depth == 0) {
        return layout;
    }
    for (const auto& child : children->items()) {
        const int childId = idOf(child.get());
        items_[childId] = child;
        layout.children.append(node(childId, child->submenu(), depth < 0 ? -1 : depth - 1, names));
    }
    return layout;
}

uint DBusMenuExporter::layout(int parentId, int depth, const QStringList& names, DBusMenuLayoutItem& layout) {
    std::shared_ptr<Menu> children = menu_;
    if (parentId != 0) {
        const auto item = itemOf(parentId);
        children = item ? item->submenu() : nullptr;
    }
    layout = node(parentId, children, depth, names);
    return revision_;
}

QList<DBusMenuItemProperties> DBusMenuExporter::groupProperties(const QList<int>& ids,
                                                                const QStringList& names) {
    QList<DBusMenuItemProperties> answer;
    for (const int id : ids) {
        if (id == 0) {
            answer.append({0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}});
        } else if (const auto item = itemOf(id)) {
            answer.append({id, propertiesOf(*item, names)});
        }
    }
    return answer;
}

QDBusVariant DBusMenuExporter::property(int id, const QString& name) {
    const auto item = itemOf(id);
    return QDBusVariant(item ? propertiesOf(*item, {name}).value(name) : QVariant());
}

bool DBusMenuExporter::event(int id, const QString& eventId) {
    const auto item = itemOf(id);
    if (!item) {
        return false;
    }
    if (eventId == QLatin1String("clicked")) {
        // After the call has been answered: the command may change the menu.
        QTimer::singleShot(0, this, [weak = std::weak_ptr<MenuItem>(item)] {
            if (const auto target = weak.lock()) {
                target->trigger();
            }
        });
    }
    return true;
}

void DBusMenuExporter::changed() {
    if (announcePending_) {
        return;
    }
    announcePending_ = true;
    // One announcement for the changes of one turn of the event loop.
    QTimer::singleShot(0, this, [this] {
        announcePending_ = false;
        ++revision_;
        Q_EMIT layoutUpdated(revision_, 0);
    });
}

// ---- Adaptor ----

DBusMenuAdaptor::DBusMenuAdaptor(DBusMenuExporter* exporter)
    : QDBusAbstractAdaptor(exporter)
    , exporter_(exporter) {
    connect(exporter, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
}

uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                DBusMenuLayoutItem& layout) {
    return exporter_->layout(parentId, recursionDepth, propertyNames, layout);
}

QList<DBusMenuItemProperties> DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids,
                                                                  const QStringList& propertyNames) {
    return exporter_->groupProperties(ids, propertyNames);
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
    return exporter_->property(id, name);
}

void DBusMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
    exporter_->event(id, eventId);
}

QList<int> DBusMenuAdaptor::EventGroup(const QList<DBusMenuEvent>& events) {
    QList<int> idErrors;
    for (const DBusMenuEvent& event : events) {
        if (!exporter_->event(event.id, event.eventId)) {
            idErrors.append(event.id);
        }
    }
    return idErrors;
}

bool DBusMenuAdaptor::AboutToShow(int) {
    return false; // the layout is always current
}

QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int>&, QList<int>& idErrors) {
    idErrors.clear();
    return {};
}

} // namespace ondabar
