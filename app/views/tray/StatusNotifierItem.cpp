#include "app/views/tray/StatusNotifierItem.h"

#include "app/views/tray/PromptDialog.h"

#include "app/views/tray/DBusMenuExporter.h"
#include "app/views/tray/MenuMirror.h"
#include "app/views/tray/StatusItem.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QtEndian>

#include <unistd.h>

namespace ondabar {

const QString StatusNotifierItem::kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString StatusNotifierItem::kItemPath = QStringLiteral("/StatusNotifierItem");
const QString StatusNotifierItem::kMenuPath = QStringLiteral("/MenuBar");

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

namespace {

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<QList<SniPixmap>>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    (void)registered;
}

// The form's picture in the sizes panels draw, as the protocol wants it: ARGB32, each pixel in
// network byte order.
QList<SniPixmap> pixmapsOf(StatusIcon icon) {
    const QIcon image = StatusItem::image(icon);
    QList<SniPixmap> pixmaps;
    for (const int size : {16, 22, 24, 32, 48}) {
        const QImage picture = image.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        SniPixmap pixmap{picture.width(), picture.height(), QByteArray()};
        pixmap.argb.resize(static_cast<qsizetype>(picture.width()) * picture.height() * 4);
        char* out = pixmap.argb.data();
        for (int y = 0; y < picture.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(picture.constScanLine(y));
            for (int x = 0; x < picture.width(); ++x, out += 4) {
                qToBigEndian(row[x], out);
            }
        }
        pixmaps.append(pixmap);
    }
    return pixmaps;
}

} // namespace

StatusNotifierItem::StatusNotifierItem(std::shared_ptr<Menu> menu, const QString& title, QDBusConnection bus)
    : title_(title)
    , bus_(std::move(bus))
    , menu_(std::make_unique<MenuMirror>(menu))
    , exporter_(std::make_unique<DBusMenuExporter>(std::move(menu))) {
    registerTypes();
    new StatusNotifierItemAdaptor(this);
}

StatusNotifierItem::~StatusNotifierItem() {
    if (shown_) {
        bus_.unregisterObject(kItemPath);
        bus_.unregisterService(serviceName_);
    }
}

bool StatusNotifierItem::isWatcherOn(const QDBusConnection& bus) {
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(kWatcherService).value();
}

bool StatusNotifierItem::isHostOn(const QDBusConnection& bus) {
    if (!isWatcherOn(bus)) {
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage answer = bus.call(get, QDBus::Block, 2000);
    return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
           qdbus_cast<QDBusVariant>(answer.arguments().first()).variant().toBool();
}

bool StatusNotifierItem::show() {
    if (shown_) {
        return true;
    }
    serviceName_ = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
    if (!bus_.registerService(serviceName_)) {
        return false;
    }
    if (!bus_.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors) ||
        !exporter_->exportOn(bus_, kMenuPath)) {
        bus_.unregisterObject(kItemPath);
        bus_.unregisterService(serviceName_);
        return false;
    }
    shown_ = true;
    // A host that starts (or restarts) later finds the item too.
    watcher_ =
        new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { registerWithWatcher(); });
    registerWithWatcher();
    return true;
}

void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                       kWatcherService, QStringLiteral("RegisterStatusNotifierItem"));
    call << serviceName_;
    bus_.send(call); // the answer says nothing the item needs: none is waited for
}

QString StatusNotifierItem::status() const {
    return icon_ == StatusIcon::Problem ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
}

QString StatusNotifierItem::attentionIconName() const {
    return statusIconName(StatusIcon::Problem);
}

QList<SniPixmap> StatusNotifierItem::iconPixmap() const {
    return pixmapsOf(icon_);
}

QList<SniPixmap> StatusNotifierItem::attentionIconPixmap() const {
    return pixmapsOf(StatusIcon::Problem);
}

SniToolTip StatusNotifierItem::toolTip() const {
    return SniToolTip{iconName(), {}, title_, text_};
}

void StatusNotifierItem::activate(int x, int y) {
    menu_->popup(QPoint(x, y));
}

void StatusNotifierItem::scroll(int delta, const QString& orientation) {
    (void)orientation;
    if (scrollHandler_ && delta != 0) {
        scrollHandler_(delta);
    }
}

void StatusNotifierItem::present(Prompt prompt) {
    auto* dialog = new PromptDialog(std::move(prompt)); // deletes itself when closed
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void StatusNotifierItem::showMessage(const QString& title, const QString& message) {
    if (!shown_) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << QStringLiteral("Ondabar") << uint(0) << iconName() << title << message << QStringList()
         << QVariantMap() << 5000;
    bus_.send(call); // no answer is waited for
}

void StatusNotifierItem::setStatus(StatusIcon icon, const QString& text) {
    if (icon != icon_) {
        const QString before = status();
        icon_ = icon;
        Q_EMIT iconChanged();
        if (status() != before) {
            Q_EMIT statusChanged(status());
        }
    }
    if (text != text_) {
        text_ = text;
        Q_EMIT toolTipChanged();
    }
}

// ---- Adaptor ----

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem* item)
    : QDBusAbstractAdaptor(item)
    , item_(item) {
    connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
    connect(item, &StatusNotifierItem::statusChanged, this, &StatusNotifierItemAdaptor::NewStatus);
    connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
}

} // namespace ondabar
