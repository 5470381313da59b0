#include "app/views/tray/TrayScroll.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QWheelEvent>

#include <dbus/dbus.h>

#include <cstring>

namespace ondabar {

namespace {
// Qt names the bus connection of each StatusNotifierItem it registers after the bus name it
// takes: "org.kde.StatusNotifierItem-<pid>-<n>", n counting the tray icons Qt made (an
// availability check makes one too).
constexpr int kMostIconsLookedAt = 16;
} // namespace

// What the bus filter knows of its TrayScroll: shared with the filter's user data, which libdbus
// frees when the filter is removed (after a call still running has returned). The filter runs on
// Qt's D-Bus thread and only posts; `owner` is read on the main thread.
struct TrayScroll::BusFilter {
    QPointer<TrayScroll> owner;
    DBusConnection* connection = nullptr;

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        const auto state = *static_cast<std::shared_ptr<BusFilter>*>(data);
        if (dbus_message_is_method_call(message, "org.kde.StatusNotifierItem", "Scroll")) {
            dbus_int32_t delta = 0;
            const char* orientation = "";
            DBusError error;
            dbus_error_init(&error);
            if (dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &delta, DBUS_TYPE_STRING,
                                      &orientation, DBUS_TYPE_INVALID)) {
                const bool horizontal = std::strcmp(orientation, "horizontal") == 0;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [state, delta, horizontal] {
                        if (state->owner) {
                            state->owner->scrolled(delta, horizontal);
                        }
                    },
                    Qt::QueuedConnection);
            }
            dbus_error_free(&error);
        }
        // Qt's item answers the call as before.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    static void freeData(void* data) { delete static_cast<std::shared_ptr<BusFilter>*>(data); }
};

TrayScroll::TrayScroll(QSystemTrayIcon* icon)
    : icon_(icon) {
    icon->installEventFilter(this);
}

TrayScroll::~TrayScroll() {
    if (busFilter_) {
        busFilter_->owner = nullptr;
        dbus_connection_remove_filter(busFilter_->connection, &BusFilter::filter, filterData_);
    }
}

bool TrayScroll::watchStatusNotifierItem() {
    if (busFilter_) {
        return true;
    }
    for (int n = 1; n <= kMostIconsLookedAt; ++n) {
        const QString name =
            QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(n);
        QDBusConnection connection(name);
        if (!connection.isConnected() ||
            !connection.objectRegisteredAt(QStringLiteral("/StatusNotifierItem"))) {
            continue;
        }
        auto* raw = static_cast<DBusConnection*>(connection.internalPointer());
        if (!raw) {
            continue;
        }
        auto filter = std::make_shared<BusFilter>();
        filter->owner = this;
        filter->connection = raw;
        auto* data = new std::shared_ptr<BusFilter>(filter);
        if (!dbus_connection_add_filter(raw, &BusFilter::filter, data, &BusFilter::freeData)) {
            delete data;
            return false;
        }
        busFilter_ = std::move(filter);
        filterData_ = data;
        return true;
    }
    return false;
}

bool TrayScroll::eventFilter(QObject* watched, QEvent* event) {
    if (watched == icon_ && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint angle = wheel->angleDelta();
        if (angle.y() != 0) {
            scrolled(angle.y(), false);
        } else if (angle.x() != 0) {
            scrolled(angle.x(), true);
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TrayScroll::scrolled(int delta, bool horizontal) {
    // A horizontal wheel turned right is louder, as a vertical one turned up.
    (void)horizontal;
    if (handler_ && delta != 0) {
        handler_(delta);
    }
}

} // namespace ondabar
