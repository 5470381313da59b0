// The tray module's entry point (see app/views/TrayModule.h).

#include "app/views/TrayModule.h"

#include "app/views/tray/StatusItem.h"
#include "app/views/tray/StatusNotifierItem.h"
#include "app/views/tray/TrayApplication.h"

// The module's resources (the status item's images) are registered by hand, outside any
// namespace, as Qt requires of resources compiled into a library.
static void initTrayResources() {
    Q_INIT_RESOURCE(ondabar);
}

namespace {

using namespace ondabar;

QCoreApplication* createApplication(int& argc, char** argv, TrayHost* host) {
    initTrayResources();
    auto* application = new TrayApplication(argc, argv, host);
    QGuiApplication::setDesktopFileName(QStringLiteral("ondabar"));
    // The app has no window: closing its menu must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    return application;
}

// Asked of the StatusNotifierItem watcher where there is one, without Qt's own tray icon (whose
// probe of the watcher keeps what it learnt for good).
bool isStatusAreaAvailable() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return StatusNotifierItem::isWatcherOn(bus) ? StatusNotifierItem::isHostOn(bus)
                                                : StatusItem::isAvailable();
}

// A StatusNotifierItem of its own where a host's watcher is on the session bus (it says what the
// client does in Status, IconName and ToolTip, which the tray icon of Qt cannot); the XEmbed tray
// icon otherwise.
std::unique_ptr<StatusView> createStatusView(std::shared_ptr<Menu> menu, const QString& title) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (StatusNotifierItem::isWatcherOn(bus)) {
        return std::make_unique<StatusNotifierItem>(std::move(menu), title, bus);
    }
    return std::make_unique<StatusItem>(std::move(menu), title);
}

const TrayModule kModule{TrayModule::kVersion, &createApplication, &isStatusAreaAvailable, &createStatusView};

} // namespace

extern "C" __attribute__((visibility("default"))) const ondabar::TrayModule* ondabar_tray_module() {
    return &kModule;
}
